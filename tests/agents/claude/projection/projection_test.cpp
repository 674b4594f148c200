/*
 * Feeds whole records through a projection and checks the rows that come out, both live and in
 * saved mode, where message_ordinal gives each record its place. A record is matched to its rows
 * by IDs built from message, record, operation or tool-use IDs, so a repeated or split record
 * updates a row instead of adding one. State kept between records joins the parts: streamed text,
 * thinking counts, a pending command, open calls and links. The last test reads a row ID back into
 * the source it came from.
 */
#include "agents/claude/projection/projection.hpp"

#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::claude::projection {
namespace {

using chat::contracts::ChatInterAgentMessageKind;
using chat::contracts::ChatTimelineActivityMarkerKind;
using chat::contracts::ChatTimelineAttachmentKind;
using chat::contracts::TimelineSourceOrder;
using chat::presentation::content::files::path_resolver::SessionStorage;
using nlohmann::json;

// With no operations no user record can be matched to a prompt sent from the app, so records are
// shown on their own merits.
const Operations kNoOperations;

std::vector<std::string> projection_row_ids(const Projection& p) {
    std::vector<std::string> ids;
    for (const auto& row : p.rows) ids.push_back(row.id);
    return ids;
}

// The pointer leads into p.rows, so it must not be used after the projection has taken another
// record or removed a row.
const ChatTimelineEntry* projection_row(const Projection& p, const std::string& id) {
    for (const auto& row : p.rows) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

// Saved mode: each record at its own place in the transcript.
void project_saved(Projection& p, const std::vector<json>& records, const Operations& operations = kNoOperations) {
    // Counting starts at 0 on each call. A second call on the same projection would give new
    // records the same places as earlier ones, so a test passes its whole transcript at once.
    std::uint64_t ordinal = 0;
    for (const auto& record : records) {
        p.message_ordinal = ordinal++;
        // The row count is the index within one record and forms the last part of the order key,
        // so it starts again for each record.
        p.message_row_count = 0;
        p.message(record, operations, 1000);
    }
}

// The model is a real name, not "<synthetic>", so these records go the way of ordinary replies.
json assistant(const std::string& uuid, const std::string& message_id, json content) {
    return json{{"type", "assistant"}, {"uuid", uuid}, {"message", {{"id", message_id}, {"model", "claude"}, {"content", content}}}};
}

json text_block(const std::string& text) { return json{{"type", "text"}, {"text", text}}; }
json thinking_block(const std::string& text) { return json{{"type", "thinking"}, {"thinking", text}}; }

json user_text(const std::string& uuid, const std::string& text) {
    return json{{"type", "user"}, {"uuid", uuid}, {"message", {{"role", "user"}, {"content", text}}}};
}

TEST(ClaudeProjectionRows, SavedRowsTakeTheRecordPlaceAndTheRowIndexCapped) {
    Projection p;
    p.message_ordinal = 7;
    p.upsert("a", ChatTimelineEntryKind::AgentReply, "x", 5, std::nullopt, std::nullopt);
    p.upsert("b", ChatTimelineEntryKind::AgentReply, "y", 5, std::nullopt, std::nullopt);
    // This is 4294967299, above the largest 32-bit value. The key must stop at 4294967295: cutting
    // off the high bits would give 3 and could sort the row before earlier ones of the same
    // record.
    p.message_row_count = 4294967296ULL + 3;
    p.upsert("c", ChatTimelineEntryKind::AgentReply, "z", 5, std::nullopt, std::nullopt);
    ASSERT_EQ(p.rows.size(), 3U);
    // The third part of the key is the ordinal of the record, the fourth the index of the row
    // within it. Rows a and b therefore share 7 and differ in 0 and 1.
    EXPECT_EQ(p.rows[0].source_order.ordering_key(), (std::vector<std::uint64_t>{0, 1, 7, 0}));
    EXPECT_EQ(p.rows[1].source_order.ordering_key(), (std::vector<std::uint64_t>{0, 1, 7, 1}));
    EXPECT_EQ(p.rows[2].source_order.ordering_key(), (std::vector<std::uint64_t>{0, 1, 7, 4294967295ULL}));
}

TEST(ClaudeProjectionRows, AnExistingRowKeepsKindOrderAndTimeAndOnlyTakesTheText) {
    Projection p;
    p.upsert("a", ChatTimelineEntryKind::AgentReply, "first", 5, std::string("op"), std::string("m"));
    p.upsert("b", ChatTimelineEntryKind::AgentReply, "other", 6, std::nullopt, std::nullopt);
    const auto order = p.rows[0].source_order;
    EXPECT_TRUE(order.is_live());
    EXPECT_LT(order, p.rows[1].source_order);
    p.message_ordinal = 3;  // a later mode change does not move the row either
    // Kind, time, operation and item all differ from the first call on purpose. Just the text may
    // get through, since the rest would move or relabel a row already shown.
    p.upsert("a", ChatTimelineEntryKind::SystemMessage, "second", 99, std::nullopt, std::nullopt);
    ASSERT_EQ(p.rows.size(), 2U);
    EXPECT_EQ(p.rows[0].text, "second");
    EXPECT_EQ(p.rows[0].kind, ChatTimelineEntryKind::AgentReply);
    EXPECT_EQ(p.rows[0].timestamp, 5);
    EXPECT_EQ(p.rows[0].source_order, order);
    EXPECT_EQ(p.rows[0].operation_id, "op");
    EXPECT_EQ(p.rows[0].item_id, "m");
    // Rewriting a row does not use up an index, otherwise the next new row would leave a gap.
    EXPECT_EQ(p.message_row_count, 2U);
}

TEST(ClaudeProjectionRecords, ARepeatedRecordMakesNoNewRow) {
    Projection p;
    const auto record = assistant("u1", "m1", json::array({thinking_block("hm"), text_block("Hi")}));
    // The second pass has another ordinal but the same uuid and message ID. Rows are found by ID
    // and text parts by record, so the text stays "Hi" and does not become "HiHi".
    project_saved(p, {record, record});
    EXPECT_EQ(projection_row_ids(p), (std::vector<std::string>{"m1:thinking:0", "m1:text"}));
    EXPECT_EQ(p.rows[1].text, "Hi");
}

TEST(ClaudeProjectionRecords, SplitAssistantTextJoinsItsPartsInFirstSeenOrder) {
    Projection p;
    project_saved(p, {assistant("u1", "m1", json::array({text_block("A")})),
                      assistant("u2", "m1", json::array({text_block("B")}))});
    ASSERT_EQ(p.rows.size(), 1U);
    EXPECT_EQ(p.rows[0].id, "m1:text");
    EXPECT_EQ(p.rows[0].text, "AB");
    EXPECT_EQ(p.rows[0].kind, ChatTimelineEntryKind::AgentReply);
    EXPECT_EQ(p.rows[0].item_id, "m1");
    // Text is kept per record uuid. A new version of u1 replaces the first part and keeps its
    // place, so the row reads "A2" then "B" and not "BA2".
    p.message(assistant("u1", "m1", json::array({text_block("A2")})), kNoOperations, 0);
    EXPECT_EQ(p.rows[0].text, "A2B");
    // A record without text leaves the row alone.
    p.message(assistant("u3", "m1", json::array()), kNoOperations, 0);
    EXPECT_EQ(p.rows[0].text, "A2B");
}

TEST(ClaudeProjectionRecords, SavedThinkingOrdinalsCountAcrossRecordsOfOneMessage) {
    Projection p;
    const auto first = assistant("u1", "m1", json::array({thinking_block("one")}));
    // The blank block makes no row but takes number 1, so "three" gets 2 and the block of the
    // third record gets 3.
    const auto second = assistant("u2", "m1", json::array({thinking_block("  "), thinking_block("three")}));
    const auto third = assistant("u3", "m1", json::array({thinking_block("four")}));
    // The second record comes again at the end. Its blocks must find their old numbers 1 and 2 and
    // not be counted on as 4 and 5, which would duplicate the row.
    project_saved(p, {first, second, third, second});
    EXPECT_EQ(projection_row_ids(p), (std::vector<std::string>{"m1:thinking:0", "m1:thinking:2", "m1:thinking:3"}));
    const auto* row = projection_row(p, "m1:thinking:2");
    ASSERT_TRUE(row && row->activity);
    EXPECT_EQ(row->activity->title, "Reasoning");
    EXPECT_EQ(row->activity->summary_text, "three");
    EXPECT_EQ(row->activity->activity_kind, chat::contracts::ChatTimelineActivityKind::Reasoning);
}

// Wraps an inner event in the record form in which streamed pieces arrive.
json stream(json event) { return json{{"type", "stream_event"}, {"event", std::move(event)}}; }
json text_delta(const std::string& text) {
    return stream({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

TEST(ClaudeProjectionRecords, StreamedTextGrowsOneRowAfterMessageStart) {
    Projection p;
    // A delta carries no message ID. Before a message_start there is nothing to name its row with,
    // so the text is dropped and does not appear in the later "Hello".
    p.message(text_delta("lost"), kNoOperations, 1);
    EXPECT_TRUE(p.rows.empty());
    p.message(stream({{"type", "message_start"}, {"message", {{"id", "m9"}}}}), kNoOperations, 1);
    p.message(text_delta("He"), kNoOperations, 2);
    p.message(text_delta("llo"), kNoOperations, 3);
    ASSERT_EQ(p.rows.size(), 1U);
    EXPECT_EQ(p.rows[0].id, "m9:text");
    EXPECT_EQ(p.rows[0].text, "Hello");
    // The row keeps the time of the piece that created it; the second piece at 3 adds text without
    // moving it.
    EXPECT_EQ(p.rows[0].timestamp, 2);
    // The saved record of the same message replaces the streamed text in place.
    p.message(assistant("u1", "m9", json::array({text_block("Hello!")})), kNoOperations, 4);
    ASSERT_EQ(p.rows.size(), 1U);
    EXPECT_EQ(p.rows[0].text, "Hello!");
}

TEST(ClaudeProjectionRecords, SubagentRecordsAreSkippedInAMainProjection) {
    auto record = assistant("u1", "m1", json::array({text_block("inside")}));
    record["parent_tool_use_id"] = "toolu_1";
    // With a turn end on the same record, the subagent projection must give two rows, the text and
    // the end. The main projection has to skip both, not just the text.
    record["turnEnd"] = {{"outcome", "completed"}};
    Projection main;
    main.message(record, kNoOperations, 0);
    EXPECT_TRUE(main.rows.empty());
    Projection sub;
    sub.subagent = true;
    sub.message(record, kNoOperations, 0);
    EXPECT_EQ(projection_row_ids(sub), (std::vector<std::string>{"m1:text", "turn-end:u1"}));
}

TEST(ClaudeProjectionRecords, OnlyPeerSendTaskNotificationsPass) {
    struct Case {
        json origin;
        bool passes;
    };
    // A task notification passes just with the subkind "peer-send-message". A missing subkind or
    // one that is a number is treated like any other and skipped, without an error.
    const std::vector<Case> cases{
        {json{{"kind", "task-notification"}, {"subkind", "peer-send-message"}}, true},
        {json{{"kind", "task-notification"}, {"subkind", "agent-finished"}}, false},
        {json{{"kind", "task-notification"}}, false},
        {json{{"kind", "task-notification"}, {"subkind", 3}}, false},
    };
    for (const auto& c : cases) {
        Projection p;
        auto record = assistant("u1", "m1", json::array({text_block("note")}));
        record["origin"] = c.origin;
        p.message(record, kNoOperations, 0);
        EXPECT_EQ(p.rows.size(), c.passes ? 1U : 0U) << c.origin.dump();
    }
}

TEST(ClaudeProjectionRecords, SyntheticMessagesGiveAnErrorNoticeOrNothing) {
    struct Case {
        const char* name;
        json extra;
        std::size_t rows;
    };
    // Either flag is enough, but its type counts: isApiErrorMessage must be the boolean true and
    // error must be text. The last case has both with the wrong type and gives no row.
    const std::vector<Case> cases{
        {"api error", json{{"isApiErrorMessage", true}}, 1},
        {"error text", json{{"error", "rate_limit"}}, 1},
        {"neither", json::object(), 0},
        {"error not text", json{{"error", 1}, {"isApiErrorMessage", "true"}}, 0},
    };
    for (const auto& c : cases) {
        Projection p;
        json record{{"type", "assistant"},
                    {"uuid", "u1"},
                    {"message",
                     {{"id", "m1"},
                      {"model", "<synthetic>"},
                      {"content", json::array({thinking_block("t"), text_block("API Error: "), text_block("overloaded")})}}}};
        record.update(c.extra);
        p.message(record, kNoOperations, 0);
        ASSERT_EQ(p.rows.size(), c.rows) << c.name;
        if (c.rows == 1) {
            EXPECT_EQ(p.rows[0].id, "m1:text");
            EXPECT_EQ(p.rows[0].kind, ChatTimelineEntryKind::SystemMessage);
            EXPECT_EQ(p.rows[0].text, "API Error: overloaded");
            // The notice uses the ID form of a reply, "m1:text", but has no item ID as a real
            // reply would.
            EXPECT_FALSE(p.rows[0].item_id);
        }
    }
}

json user_record(const std::string& uuid, const std::string& text) { return user_text(uuid, text); }

TEST(ClaudeProjectionRecords, LocalCommandsAndTheirOutput) {
    const json command = user_record("c1", "<command-name>/model</command-name><command-args>opus</command-args>");
    const json output = user_record("o1", "<local-command-stdout>Set model</local-command-stdout>");
    const json exit = user_record("e1", "<command-name>exit</command-name>");
    {
        Projection p;
        // The output record makes no row of its own. It fills the summary of the row its command
        // made, and pending_command is then cleared so that a later output can't be added to the
        // same command.
        project_saved(p, {command, output});
        ASSERT_EQ(p.rows.size(), 1U);
        ASSERT_TRUE(p.rows[0].activity);
        EXPECT_EQ(p.rows[0].id, "c1");
        EXPECT_EQ(p.rows[0].activity->title, "/model opus");
        EXPECT_EQ(p.rows[0].activity->summary_text, "Set model");
        EXPECT_FALSE(p.pending_command);
    }
    {
        Projection p;
        // The exit command is hidden, and so is its output: without that, the output would turn up
        // as a row of its own like in the next block.
        project_saved(p, {exit, output});
        EXPECT_TRUE(p.rows.empty());
    }
    {
        Projection p;
        // No command came before, so the output gets a row under its own uuid with a general
        // title, and its text isn't lost.
        project_saved(p, {output});
        ASSERT_EQ(p.rows.size(), 1U);
        EXPECT_EQ(p.rows[0].id, "o1");
        EXPECT_EQ(p.rows[0].activity->title, "Local command");
        EXPECT_EQ(p.rows[0].activity->summary_text, "Set model");
    }
}

TEST(ClaudeProjectionRecords, PeerAndCompactionRecordsBecomeActivities) {
    Projection p;
    json peer = user_record("p1", "hello from far");
    peer["origin"] = {{"kind", "peer"}, {"name", "Ann"}};
    // Blank text from a peer is dropped. Just the first and the last of the three records make
    // rows.
    json blank_peer = user_record("p2", "   ");
    blank_peer["origin"] = {{"kind", "peer"}};
    json summary = user_record("s1", "Summary so far");
    summary["isCompactSummary"] = true;
    project_saved(p, {peer, blank_peer, summary});
    ASSERT_EQ(projection_row_ids(p), (std::vector<std::string>{"p1", "s1"}));
    const auto& message = p.rows[0].activity->agent_message;
    ASSERT_TRUE(message);
    EXPECT_EQ(message->direction, chat::contracts::ChatMessageDirection::Received);
    EXPECT_EQ(message->peer.value.index(), 4U);  // another Claude session
    EXPECT_EQ(p.rows[0].activity->summary_text, "hello from far");
    EXPECT_EQ(p.rows[1].activity->marker_kind, ChatTimelineActivityMarkerKind::ContextCompacted);
    EXPECT_EQ(p.rows[1].activity->summary_text, "Summary so far");
}

TEST(ClaudeProjectionRecords, TurnEndRules) {
    struct Case {
        const char* name;
        json record;
        std::optional<std::uint64_t> duration;
        std::optional<std::string> effort;
        bool row;
    };
    // Passing a null uuid or null stamps leaves the key out altogether, which is not the same as
    // sending it empty. The record's own time is fixed at second 10, so the cases can place a
    // start before or after it.
    auto turn = [](json end, json stamps, const char* uuid = "t1") {
        json record{{"type", "system"}, {"timestamp", "2026-01-01T00:00:10.000Z"}, {"turnEnd", std::move(end)}};
        if (uuid != nullptr) record["uuid"] = uuid;
        if (!stamps.is_null()) record["contentTimestamps"] = std::move(stamps);
        return record;
    };
    // The turn ends at its last content stamp if it has one: from second 1 to 4.5 is 3500 ms,
    // where the record's own time would give 9000. A start at second 20 lies after the end at 10,
    // so the duration is dropped and the row kept. The effort is trimmed, and "default" counts as
    // none. A row needs both a uuid and a known outcome.
    const std::vector<Case> cases{
        {"duration to the last content stamp",
         turn({{"outcome", "completed"}, {"startedAt", "2026-01-01T00:00:01.000Z"}, {"effort", " high "}},
              json::array({"2026-01-01T00:00:02.000Z", "2026-01-01T00:00:04.500Z"})),
         3500, "high", true},
        {"started after the end", turn({{"outcome", "failed"}, {"startedAt", "2026-01-01T00:00:20.000Z"}}, json()),
         std::nullopt, std::nullopt, true},
        {"default effort", turn({{"outcome", "cancelled"}, {"effort", "default"}}, json()), std::nullopt,
         std::nullopt, true},
        {"no uuid", turn({{"outcome", "completed"}}, json(), nullptr), std::nullopt, std::nullopt, false},
        {"unknown outcome", turn({{"outcome", "paused"}}, json()), std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        Projection p;
        p.message(c.record, kNoOperations, 0);
        ASSERT_EQ(p.rows.size(), c.row ? 1U : 0U) << c.name;
        if (!c.row) continue;
        ASSERT_TRUE(p.rows[0].turn) << c.name;
        EXPECT_EQ(p.rows[0].id, "turn-end:t1");
        EXPECT_EQ(p.rows[0].turn->duration_ms, c.duration) << c.name;
        EXPECT_EQ(p.rows[0].turn->reasoning_effort, c.effort) << c.name;
        EXPECT_EQ(p.rows[0].turn->turn_id, "t1");
        // This is second 10 of the record's own timestamp in milliseconds, so the 0 passed to
        // message was not used.
        EXPECT_EQ(p.rows[0].timestamp, 1767225610000);
    }
}

// The order of the members matters: the app handle is built on the path of the folder, and the
// storage on the app handle. They are destroyed in reverse, so the folder goes last.
class ClaudeProjectionPrompts : public ::testing::Test {
protected:
    testing::TempDir dir_;
    std::shared_ptr<testing::RecordingAppHandle> app_ = std::make_shared<testing::RecordingAppHandle>(dir_.path());
    std::optional<SessionStorage> storage_ = SessionStorage::of_session(app_.get(), "session-1");
};

TEST_F(ClaudeProjectionPrompts, ARecordOfASentPromptShowsItsOperation) {
    ASSERT_TRUE(storage_);
    runtime::storage::ClaudeOperation operation;
    operation.operation_id = "op-1";
    operation.native_message_id = "claude-msg-1";
    operation.display_text = "What I typed";
    operation.created_at = 4242;
    // The first file lies in the session's storage folder and is shown as "Pasted image" in place
    // of its file name. The second has a path that is not text and is skipped without spoiling the
    // others. The third lies elsewhere and keeps its name and MIME type, so two attachments
    // remain.
    operation.attachments = {
        json{{"path", (storage_->folder() / "a.png").string()}, {"name", "a.png"}, {"kind", "image"}},
        json{{"path", 12}},
        json{{"path", "/elsewhere/b.txt"}, {"name", "b.txt"}, {"kind", "file"}, {"mimeType", "text/plain"}},
    };
    // The key is the native message ID, which has to equal the uuid of the user record for the two
    // to be matched.
    const Operations operations{{"claude-msg-1", operation}};
    // A matched prompt must look the same live and saved. Setting the ordinal is all that switches
    // the mode here.
    for (const bool saved : {true, false}) {
        Projection p;
        p.storage = storage_;
        if (saved) p.message_ordinal = 0;
        p.message(user_text("claude-msg-1", "transcript text"), operations, 1);
        ASSERT_EQ(p.rows.size(), 1U);
        const auto& row = p.rows[0];
        // ID, text and time are taken from the operation, not from the record: 4242 replaces the 1
        // passed in, and the typed text replaces the transcript's.
        EXPECT_EQ(row.id, "user-message::op-1");
        EXPECT_EQ(row.text, "What I typed");
        EXPECT_EQ(row.timestamp, 4242);
        EXPECT_EQ(row.operation_id, "op-1");
        ASSERT_TRUE(row.attachments);
        ASSERT_EQ(row.attachments->size(), 2U);
        EXPECT_EQ((*row.attachments)[0].name, "Pasted image");
        EXPECT_EQ((*row.attachments)[1].name, "b.txt");
        EXPECT_EQ((*row.attachments)[1].mime_type, "text/plain");
    }
}

TEST(ClaudeProjectionRecords, PromptsWithoutAnOperation) {
    {
        Projection live;
        // A live user record that matches no operation makes no row, while the same kind of record
        // in saved mode below does.
        live.message(user_text("u1", "hello"), kNoOperations, 1);
        EXPECT_TRUE(live.rows.empty());
    }
    {
        Projection saved;
        // The blank prompt makes no row. In the second, the reminder is cut out and the space left
        // behind is trimmed, so "hi " becomes "hi".
        project_saved(saved, {user_text("u1", " \n "), user_text("u2", "hi <system-reminder>x</system-reminder>")});
        ASSERT_EQ(projection_row_ids(saved), (std::vector<std::string>{"u2"}));
        EXPECT_EQ(saved.rows[0].text, "hi");
        EXPECT_EQ(saved.rows[0].kind, ChatTimelineEntryKind::UserMessage);
    }
    {
        Projection saved;
        // Synthetic and meta records carry text the user did not type. Either flag is enough to
        // keep them out of the rows, even in saved mode.
        json synthetic = user_text("u1", "made up");
        synthetic["isSynthetic"] = true;
        json meta = user_text("u2", "meta");
        meta["is_meta"] = true;
        project_saved(saved, {synthetic, meta});
        EXPECT_TRUE(saved.rows.empty());
    }
}

TEST(ClaudeProjectionRecords, SubagentPromptsAreReceivedMessagesTheFirstATask) {
    Projection p;
    // In a subagent projection the prompts come from another agent. They are shown as received
    // messages even live and without an operation, unlike those of a main projection.
    p.subagent = true;
    p.message(user_text("u1", "do the work"), kNoOperations, 1);
    p.message(user_text("u2", "and more"), kNoOperations, 2);
    ASSERT_EQ(p.rows.size(), 2U);
    EXPECT_EQ(p.rows[0].activity->agent_message->kind, ChatInterAgentMessageKind::Task);
    EXPECT_EQ(p.rows[1].activity->agent_message->kind, ChatInterAgentMessageKind::Message);
    EXPECT_TRUE(p.rows[1].activity->agent_message->local_agent);
    EXPECT_EQ(p.rows[0].activity->summary_text, "do the work");
}

TEST(ClaudeProjectionLinks, SetLinkStoresTheLinkDropsTheOpenCallAndReportsARemovedRow) {
    Projection p;
    p.open_calls = {{"m1", "t1"}, {"m1", "t2"}};
    // The result is false because t1 has no row to remove, yet the link is stored and its open
    // call dropped all the same. The result tells about the row and not about success.
    EXPECT_FALSE(p.set_link("t1", SubagentLink{SubagentLink::Workflow{}}));
    EXPECT_TRUE(p.links.contains("t1"));
    EXPECT_EQ(p.open_calls.list(), (std::vector<std::pair<std::string, std::string>>{{"m1", "t2"}}));

    p.upsert("before", ChatTimelineEntryKind::AgentReply, "a", 0, std::nullopt, std::nullopt);
    p.upsert("tool:t2:call", ChatTimelineEntryKind::Activity, "", 0, std::nullopt, std::nullopt);
    p.upsert("after", ChatTimelineEntryKind::AgentReply, "b", 0, std::nullopt, std::nullopt);
    // This time the call row exists, so it is removed and the result is true.
    EXPECT_TRUE(p.set_link("t2", SubagentLink{SubagentLink::Subagent{"agent-1", "desc"}}));
    EXPECT_TRUE(p.open_calls.empty());
    EXPECT_EQ(projection_row_ids(p), (std::vector<std::string>{"before", "after"}));
    // Removing the middle row moves "after" from position 2 to 1. The index has to follow, since
    // the old position would now lie past the end of the two rows left.
    EXPECT_EQ(p.index("after"), 1U);
    EXPECT_FALSE(p.index("tool:t2:call"));
    EXPECT_EQ(std::get<SubagentLink::Subagent>(p.links.at("t2").value).agent_id, "agent-1");
}

TEST(ClaudeProjectionRowSource, EveryRowIdForm) {
    using Kind = RowSource::Kind;
    struct Case {
        const char* type;
        const char* id;
        RowSource expected;
    };
    // Known ID forms are read first: "user-message::", "tool:", "turn-end:", and a message ID
    // followed by ":thinking:" and a number or by ":text". For the rest the type decides and the
    // whole ID is kept: an agent reply such as "m:texts" counts as a tool use, a user or activity
    // row as a record. "a:b:text" shows that a second colon before ":text" is not taken as part of
    // a message ID.
    const std::vector<Case> cases{
        {"user", "user-message::op", {Kind::Operation, "op"}},
        {"activity", "tool:t:image:3", {Kind::ToolUse, "t"}},
        {"activity", "tool:t:call", {Kind::ToolUse, "t"}},
        {"activity", "tool:t", {Kind::ToolUse, "t"}},
        {"activity", "m:thinking:2", {Kind::AssistantMessage, "m"}},
        {"agent-reply", "m:text", {Kind::AssistantMessage, "m"}},
        {"system", "m:text", {Kind::AssistantMessage, "m"}},
        {"activity", "turn-end:u", {Kind::Record, "u"}},
        {"agent-reply", "m:texts", {Kind::ToolUse, "m:texts"}},
        {"agent-reply", "toolu_1", {Kind::ToolUse, "toolu_1"}},
        {"user", "uuid-1", {Kind::Record, "uuid-1"}},
        {"activity", "a:b:text", {Kind::Record, "a:b:text"}},
    };
    for (const auto& c : cases) EXPECT_EQ(row_source(c.type, c.id), c.expected) << c.type << " " << c.id;
}

} // namespace
} // namespace tovalo::agents::claude::projection
