// Presentation blocks into timeline rows: the row filter, the five row types,
// live and saved-history conversion, turn metadata and attachments.
#include "chat/presentation/models/blocks/blocks.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace tovalo::chat::presentation::models::blocks {
namespace {

// Has no line number or folder, so a row that passes the filter with it does so on the mere
// presence of a reference.
presentation::models::blocks::ChatPresentationFileReference reference_to(std::string path, std::string name) {
    return {std::move(path), std::move(name), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

using contracts::ChatTimelineAttachment;
using contracts::ChatTimelineAttachmentKind;
using contracts::ChatTimelineAttachmentSource;
using contracts::ChatTimelineTurn;
using contracts::TimelineSourceOrder;
using platform::json::Json;
using timeline_blocks::ChatTimelineActivityBlock;
using timeline_blocks::ChatTimelineAgentReplyBlock;
using timeline_blocks::ChatTimelineBlockOrigin;
using timeline_blocks::ChatTimelineSystemBlock;
using timeline_blocks::ChatTimelineUserBlock;

// Appears as [0,0,2,1] in the exact JSON below, the last two numbers being the 2 and 1 given here.
// It is not a live position, so saved history keeps it while a live conversion replaces it.
const TimelineSourceOrder kPositioned = TimelineSourceOrder::positioned(false, 2, 1);

// The id, text, timestamp and order set here recur in the exact JSON strings of the tests, so a
// change here has to be made there too. Status, turn and session message stay unset, and tests add
// them where they matter.
ChatPresentationMessageBlock message(ChatPresentationMessageRole role, std::string id = "m1") {
    ChatPresentationMessageBlock block;
    block.role = role;
    block.id = std::move(id);
    block.text = "hello";
    block.timestamp = 100;
    block.source_order = kPositioned;
    block.has_visible_text = true;
    return block;
}

// Leaves the turn unset, so the row gets no turn metadata and its duration can come only from the
// activity itself.
ChatPresentationActivityBlock activity(ChatPresentationActivity content, std::string id = "a1") {
    ChatPresentationActivityBlock block;
    block.activity = std::move(content);
    block.id = std::move(id);
    block.timestamp = 200;
    block.source_order = kPositioned;
    return block;
}

// The starting point for most filter cases: a call with nothing to show but its title. Saved
// history drops it, a live run shows it, and each case built on it adds one thing to see whether
// that is enough for saved history.
ChatPresentationActivity call_with_title_only() {
    ChatPresentationActivity a;
    a.title = "Read file";
    a.kind = ChatPresentationActivityKind::Tool;
    a.lifecycle = ChatPresentationActivityLifecycle::Call;
    return a;
}

// Gives the output its own copy of the command, which the filter compares with the shell command
// of the row around it. The exit code is 0 and the source is the protocol form.
content::command_output::models::ChatPresentationCommandOutput output_of(std::string command) {
    return {"cmd-1", std::move(command), 0, content::command_output::models::ChatPresentationProtocolCommandOutput{}};
}

// Takes the row's command and the output's command separately so that a case can make them differ.
// The lifecycle stays unset, so the rule for bare calls does not come into play.
ChatPresentationActivity with_output(std::optional<std::string> shell_command, std::string output_command) {
    ChatPresentationActivity a;
    a.title = "Command";
    a.kind = ChatPresentationActivityKind::CommandOutput;
    a.shell_command = std::move(shell_command);
    a.detail = ChatPresentationDetailView{};
    a.detail->command_output = output_of(std::move(output_command));
    return a;
}

// The run id selects the road: without one the blocks are treated as saved history, with one as
// rows of a live run.
std::vector<timeline_blocks::ChatTimelineBlock> convert(std::vector<ChatPresentationBlock> blocks,
                                                        std::optional<std::string> run_id) {
    return ChatPresentation{std::move(blocks)}.into_timeline_blocks(run_id);
}

// The exact text shows what a plain user row leaves out: run id, title, session message, operation
// id and status. The visible-text flag is set on the block but is not written for user rows.
TEST(IntoTimelineBlocks, SavedHistoryUserRowWithoutExtras) {
    const auto rows = convert({{message(ChatPresentationMessageRole::User)}}, std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    const std::string text = to_json_text(rows[0]);
    EXPECT_EQ(text, R"({"type":"user","id":"m1","origin":"canonical","text":"hello","timestamp":100,"sourceOrder":[0,0,2,1]})");
    EXPECT_EQ(to_json_value(rows[0]), Json::parse(text));
}

// A title is enough for this row, since the rule against bare titles concerns calls. Run id,
// duration, turn metadata and approval have no value and leave no member behind.
TEST(IntoTimelineBlocks, SavedHistoryActivityRowWithoutEnvelopeExtras) {
    ChatPresentationActivity a;
    a.title = "Thinking";
    a.kind = ChatPresentationActivityKind::Reasoning;
    const auto rows = convert({{activity(a)}}, std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    const Json value = Json::parse(to_json_text(rows[0]));
    std::vector<std::string> members;
    const auto ordered = nlohmann::ordered_json::parse(to_json_text(rows[0]));
    for (auto it = ordered.begin(); it != ordered.end(); ++it) members.push_back(it.key());
    // The activity is nested under one member, and the source order comes last, as in the other
    // row types.
    EXPECT_EQ(members, (std::vector<std::string>{"type", "id", "origin", "timestamp", "activity", "sourceOrder"}));
    EXPECT_EQ(to_json_value(rows[0]), value);
}

// Sends each activity down both roads. They differ only for calls with nothing but a title; the
// rules about command output hold for both.
TEST(IntoTimelineBlocks, RowFilter) {
    struct Case {
        const char* name;
        ChatPresentationActivity activity;
        bool saved_passes;
        bool live_passes;
    };
    // Failure alone is worth a row in saved history, even without further content.
    auto failed_call = call_with_title_only();
    failed_call.status = ChatPresentationActivityStatus::Failed;
    // Blank text does not count as content: a subtitle of a space and a tab and an empty signal
    // leave the call as bare as before.
    auto call_with_blank_subtitle = call_with_title_only();
    call_with_blank_subtitle.subtitle = " \t";
    call_with_blank_subtitle.display.signal = "";
    auto call_with_body = call_with_title_only();
    call_with_body.body = "x";
    // Having a detail is not enough. Its content must hold something other than blanks, as the
    // "args" case below does.
    auto call_with_blank_detail = call_with_title_only();
    call_with_blank_detail.detail = ChatPresentationDetailView{};
    call_with_blank_detail.detail->content = "  ";
    auto call_with_detail = call_with_title_only();
    call_with_detail.detail = ChatPresentationDetailView{};
    call_with_detail.detail->content = "args";
    auto call_with_reference = call_with_title_only();
    call_with_reference.file_references.push_back(reference_to("src/a.rs", "a.rs"));
    auto call_with_action = call_with_title_only();
    call_with_action.action = ChatPresentationAction{reference_to("a", "a")};
    // With neither output nor error there is nothing to show, so both roads drop the row. A
    // contract error makes it worth showing, because it explains why the output is missing.
    auto output_row_bare = ChatPresentationActivity{};
    output_row_bare.kind = ChatPresentationActivityKind::CommandOutput;
    auto output_row_with_error = output_row_bare;
    output_row_with_error.command_output_contract_error = CommandOutputContractError::MissingSource;
    auto matching = with_output("ls -la", "ls -la");
    // One trailing space makes the commands different: they are compared exactly, without
    // trimming.
    auto mismatched = with_output("ls -la ", "ls -la");
    auto no_command = with_output(std::nullopt, "ls");
    // The two commands are equal here but blank, and a blank command does not count as a match.
    auto blank_command = with_output("  ", "  ");
    // An error and an output exclude each other. The error alone passes and the matching output
    // alone passes, but a row with both is dropped.
    auto matching_with_error = matching;
    matching_with_error.command_output_contract_error = CommandOutputContractError::ShellCommandMismatch;
    // The title is emptied and the detail has no text, so the command output itself is what
    // carries this call into saved history.
    auto output_call = with_output("ls", "ls");
    output_call.lifecycle = ChatPresentationActivityLifecycle::Call;
    output_call.title = "";

    const Case cases[] = {
        {"call with a title only", call_with_title_only(), false, true},
        {"failed call with a title only", failed_call, true, true},
        {"call with blank subtitle and signal", call_with_blank_subtitle, false, true},
        {"call with a body", call_with_body, true, true},
        {"call with a blank detail", call_with_blank_detail, false, true},
        {"call with a detail", call_with_detail, true, true},
        {"call with a file reference", call_with_reference, true, true},
        {"call with an action", call_with_action, true, true},
        {"command-output without output", output_row_bare, false, false},
        {"command-output without output but with a contract error", output_row_with_error, true, true},
        {"output beside its command", matching, true, true},
        {"output beside another command", mismatched, false, false},
        {"output without a command", no_command, false, false},
        {"output beside a blank command", blank_command, false, false},
        {"output with a contract error", matching_with_error, false, false},
        {"call whose detail has an output", output_call, true, true},
    };
    // A fresh block is made for each road, because the conversion takes its blocks by value and
    // may move out of them.
    for (const auto& c : cases) {
        EXPECT_EQ(convert({{activity(c.activity)}}, std::nullopt).size(), c.saved_passes ? 1u : 0u) << c.name;
        EXPECT_EQ(convert({{activity(c.activity)}}, "run").size(), c.live_passes ? 1u : 0u) << c.name;
    }
}

// A live conversion gives positioned blocks new live positions in block order and leaves a block
// that is already live where it was.
TEST(IntoTimelineBlocks, LiveRowsGetFreshLivePositionsUnlessLiveAlready) {
    auto already_live = message(ChatPresentationMessageRole::System, "s-live");
    already_live.source_order = TimelineSourceOrder::live(3);
    const auto rows = convert({{message(ChatPresentationMessageRole::User)}, {already_live}, {activity(call_with_title_only())}},
                              "run-7");
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.origin(), ChatTimelineBlockOrigin::Live);
        EXPECT_EQ(row.run_id(), "run-7");
        EXPECT_TRUE(row.source_order().is_live());
    }
    // The kept position is compared only with itself. Fresh positions depend on how many were
    // handed out before, so where live(3) falls among them is not fixed.
    EXPECT_EQ(rows[1].source_order(), TimelineSourceOrder::live(3));
    EXPECT_LT(rows[0].source_order(), rows[2].source_order());

    // The other road for contrast: the same block keeps its position, has no run id and counts as
    // canonical.
    const auto saved = convert({{message(ChatPresentationMessageRole::User)}}, std::nullopt);
    EXPECT_EQ(saved[0].origin(), ChatTimelineBlockOrigin::Canonical);
    EXPECT_EQ(saved[0].run_id(), std::nullopt);
    EXPECT_EQ(saved[0].source_order(), kPositioned);
}

// Two threads convert at the same time, so live positions must come from a source that stays
// unique across threads and still rises within one conversion.
TEST(IntoTimelineBlocks, ConcurrentConversionsGetDistinctLivePositions) {
    constexpr int kRows = 200;
    auto convert_many = [](std::vector<TimelineSourceOrder>& out) {
        // All 200 blocks share the id m1 and still give 200 rows: the conversion does not merge
        // blocks by id.
        std::vector<ChatPresentationBlock> blocks(kRows, ChatPresentationBlock{message(ChatPresentationMessageRole::System)});
        for (const auto& row : convert(std::move(blocks), "run")) out.push_back(row.source_order());
    };
    // Each thread fills its own vector, and the main thread reads them after both joins, so the
    // test needs no lock.
    std::vector<TimelineSourceOrder> first;
    std::vector<TimelineSourceOrder> second;
    std::thread a(convert_many, std::ref(first));
    std::thread b(convert_many, std::ref(second));
    a.join();
    b.join();
    // is_sorted accepts equal neighbours, so this checks the order alone; duplicates are looked
    // for in the merged list.
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
    EXPECT_TRUE(std::is_sorted(second.begin(), second.end()));
    std::vector<TimelineSourceOrder> all = first;
    all.insert(all.end(), second.begin(), second.end());
    // Sorting brings equal positions next to each other, which is what lets adjacent_find detect a
    // position handed out twice, within a thread or across the two. The size check, 2 * 200 = 400,
    // makes sure no row was lost.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.size(), 2u * kRows);
}

// For a received message the title depends on the kind, Task or Message, and names the sender. A
// sent one is titled "Message to" the receiver even when its kind is Task.
TEST(IntoTimelineBlocks, UserRowTitleFromTheSessionMessage) {
    struct Case {
        contracts::ChatMessageDirection direction;
        contracts::ChatInterAgentMessageKind kind;
        const char* title;
    };
    for (const auto& c : {Case{contracts::ChatMessageDirection::Received, contracts::ChatInterAgentMessageKind::Task, "Task from Alpha"},
                          Case{contracts::ChatMessageDirection::Received, contracts::ChatInterAgentMessageKind::Message, "Message from Alpha"},
                          Case{contracts::ChatMessageDirection::Sent, contracts::ChatInterAgentMessageKind::Task, "Message to Beta"}}) {
        auto block = message(ChatPresentationMessageRole::User);
        block.session_message = messages::ChatPresentationMessage{};
        block.session_message->direction = c.direction;
        block.session_message->kind = c.kind;
        block.session_message->from = "Alpha";
        block.session_message->to = "Beta";
        block.operation_id = "op-1";
        block.item_id = "item-1";
        block.status = ChatPresentationMessageStatus::Sending;
        // Questions belong to agent replies. A user block that carries them loses them in the
        // conversion, as the search for "questions" confirms.
        block.async_message = contracts::ChatAsyncAgentMessage{{{"Q", {}, false, std::nullopt}}};
        block.turn = ChatTimelineTurn{5, "turn", "model", std::nullopt};
        const auto rows = convert({{block}}, std::nullopt);
        // Uses at() so that a row dropped by the filter ends the test with an exception instead of
        // reading past the end.
        const auto& row = std::get<ChatTimelineUserBlock>(rows.at(0).value);
        EXPECT_EQ(row.title, c.title);
        EXPECT_EQ(row.message, block.session_message);
        EXPECT_EQ(row.operation_id, "op-1");
        EXPECT_EQ(row.item_id, "item-1");
        EXPECT_EQ(row.status, ChatPresentationMessageStatus::Sending);
        const std::string text = to_json_text(rows[0]);
        EXPECT_EQ(text.find("questions"), std::string::npos);
        EXPECT_EQ(text.find("item-1"), std::string::npos) << "the item id is never written";
    }
    // Without a session message there is no title to derive, and the row has neither title nor
    // message.
    const auto plain = convert({{message(ChatPresentationMessageRole::User)}}, std::nullopt);
    const auto& row = std::get<ChatTimelineUserBlock>(plain[0].value);
    EXPECT_FALSE(row.title);
    EXPECT_FALSE(row.message);
}

// First a finished reply with a turn, then the same block as a failed asynchronous message.
TEST(IntoTimelineBlocks, AgentReplyRows) {
    auto block = message(ChatPresentationMessageRole::AgentReply);
    block.turn = ChatTimelineTurn{5, "turn-1", "gpt-5", "high"};
    block.item_id = "item";
    block.session_message = messages::ChatPresentationMessage{};
    block.operation_id = "op";
    auto rows = convert({{block}}, std::nullopt);
    // Copied rather than referenced, because rows is assigned again below while reply is reused.
    auto reply = std::get<ChatTimelineAgentReplyBlock>(rows.at(0).value);
    // The block has no status, and the row falls back to Sent.
    EXPECT_EQ(reply.status, ChatPresentationMessageStatus::Sent);
    EXPECT_TRUE(reply.has_visible_text);
    EXPECT_EQ(reply.turn_metadata, (TurnMetadata{"turn-1", "gpt-5", "high"}));
    EXPECT_FALSE(reply.delivery);
    EXPECT_TRUE(reply.questions.empty());
    EXPECT_EQ(reply.item_id, "item");
    // The item id reaches the row but not the JSON. The session message, the operation id and the
    // turn's duration of 5 are missing from the text as well.
    EXPECT_EQ(to_json_text(rows[0]),
              R"({"type":"agent-reply","id":"m1","origin":"canonical","text":"hello","hasVisibleText":true,"timestamp":100,)"
              R"("status":"sent","turnMetadata":{"turnId":"turn-1","model":"gpt-5","reasoningEffort":"high"},"sourceOrder":[0,0,2,1]})");

    // An async message turns into a delivery of Async plus its questions. In this second form the
    // row has no turn metadata, although the block still has its turn.
    block.async_message = contracts::ChatAsyncAgentMessage{{{"Pick one", {{"A", std::nullopt}}, false, std::nullopt}}};
    block.status = ChatPresentationMessageStatus::Failed;
    rows = convert({{block}}, std::nullopt);
    reply = std::get<ChatTimelineAgentReplyBlock>(rows.at(0).value);
    EXPECT_EQ(reply.status, ChatPresentationMessageStatus::Failed);
    EXPECT_EQ(reply.delivery, contracts::ChatAgentMessageDelivery::Async);
    EXPECT_EQ(reply.questions, block.async_message->questions);
    EXPECT_FALSE(reply.turn_metadata);
}

// A system row is the barest type: the attachment and operation id set here leave no trace in the
// JSON.
TEST(IntoTimelineBlocks, SystemAndActivityRows) {
    auto system = message(ChatPresentationMessageRole::System);
    system.attachments = {{"/a", "a", std::nullopt, std::nullopt, ChatTimelineAttachmentKind::File, ChatTimelineAttachmentSource::File}};
    system.operation_id = "op";
    auto rows = convert({{system}}, std::nullopt);
    EXPECT_EQ(to_json_text(rows.at(0)),
              R"({"type":"system","id":"m1","origin":"canonical","text":"hello","timestamp":100,"sourceOrder":[0,0,2,1]})");

    // The duration has two sources. Without a turn the activity's own 40 is used; a turn with 900
    // wins over it; a turn without a duration falls back to 40.
    ChatPresentationActivity reasoning;
    reasoning.kind = ChatPresentationActivityKind::Reasoning;
    reasoning.duration_ms = 40;
    auto block = activity(reasoning);
    rows = convert({{block}}, std::nullopt);
    EXPECT_EQ(std::get<ChatTimelineActivityBlock>(rows.at(0).value).duration_ms, 40);
    EXPECT_FALSE(std::get<ChatTimelineActivityBlock>(rows.at(0).value).turn_metadata);

    block.turn = ChatTimelineTurn{900, "turn", std::nullopt, "low"};
    rows = convert({{block}}, std::nullopt);
    // Refers into rows, so it must not be used after rows is assigned again below.
    const auto& row = std::get<ChatTimelineActivityBlock>(rows.at(0).value);
    EXPECT_EQ(row.duration_ms, 900);
    EXPECT_EQ(row.turn_metadata, (TurnMetadata{"turn", std::nullopt, "low"}));
    EXPECT_FALSE(row.approval);
    EXPECT_EQ(row.activity, reasoning);

    // This turn has an id but neither model nor effort, which also means it would give no
    // metadata.
    block.turn = ChatTimelineTurn{std::nullopt, "turn", std::nullopt, std::nullopt};
    rows = convert({{block}}, std::nullopt);
    EXPECT_EQ(std::get<ChatTimelineActivityBlock>(rows.at(0).value).duration_ms, 40);
}

TEST(TurnMetadata, NeedsATurnIdAndAModelOrEffort) {
    struct Case {
        ChatTimelineTurn turn;
        std::optional<TurnMetadata> expected;
    };
    // Blank counts as missing when deciding, but the values are not cleaned: a model of one space
    // survives beside "high". With both blank there is no metadata, and a blank or empty turn id
    // rules it out whatever else is set.
    const Case cases[] = {
        {{std::nullopt, "t", "m", std::nullopt}, TurnMetadata{"t", "m", std::nullopt}},
        {{std::nullopt, "t", " ", "high"}, TurnMetadata{"t", " ", "high"}},
        {{std::nullopt, "t", std::nullopt, std::nullopt}, std::nullopt},
        {{std::nullopt, "t", "  ", "\t"}, std::nullopt},
        {{std::nullopt, " ", "m", "high"}, std::nullopt},
        {{std::nullopt, "", "m", std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(turn_metadata(c.turn), c.expected) << c.turn.turn_id;
}

// Two attachments are the same when path, MIME type and kind agree, with outer blanks ignored and
// the MIME type compared without regard to case. Name, folder and source are not compared.
TEST(TimelineAttachments, DuplicatesCollapseIntoTheFirst) {
    // Second entry: same path and type as the first once trimmed and lowercased, so it is dropped.
    // Third: kind File, kept. Fourth: no MIME type, which differs from image/png, kept. Fifth:
    // equals the fourth after trimming, dropped. Sixth: another path, kept. That leaves four.
    const std::vector<ChatTimelineAttachment> attachments{
        {"/tmp/a.png", "a.png", "image/png", "tmp/", ChatTimelineAttachmentKind::Image, ChatTimelineAttachmentSource::Pasted},
        {" /tmp/a.png", "copy.png", " IMAGE/PNG", std::nullopt, ChatTimelineAttachmentKind::Image,
         ChatTimelineAttachmentSource::File},
        {"/tmp/a.png", "a.png", "image/png", std::nullopt, ChatTimelineAttachmentKind::File, ChatTimelineAttachmentSource::File},
        {"/tmp/a.png", "a.png", std::nullopt, std::nullopt, ChatTimelineAttachmentKind::Image, ChatTimelineAttachmentSource::File},
        {"/tmp/a.png\t", "a.png", std::nullopt, std::nullopt, ChatTimelineAttachmentKind::Image,
         ChatTimelineAttachmentSource::File},
        {"/tmp/b.png", "b.png", "image/jpeg", std::nullopt, ChatTimelineAttachmentKind::Image, ChatTimelineAttachmentSource::File},
    };
    const auto rows = timeline_attachments("row-1", attachments);
    ASSERT_EQ(rows.size(), 4u);
    // The first of a group survives with its own name, source and folder; nothing is merged in
    // from the later duplicate.
    EXPECT_EQ(rows[0], (ChatTimelineRowAttachment{"att_row-1_0", "/tmp/a.png", "a.png", ChatTimelineAttachmentKind::Image,
                                                  ChatTimelineAttachmentSource::Pasted, "image/png", "tmp/"}));
    EXPECT_EQ(rows[1].id, "att_row-1_1");
    EXPECT_EQ(rows[1].kind, ChatTimelineAttachmentKind::File);
    EXPECT_EQ(rows[2].id, "att_row-1_2");
    EXPECT_EQ(rows[2].mime_type, std::nullopt);
    EXPECT_EQ(rows[3].path, "/tmp/b.png");
    // Ids number the kept rows, not the input: the sixth attachment gets 3, so the ids have no
    // gaps.
    EXPECT_EQ(rows[3].id, "att_row-1_3");

    const std::vector<ChatTimelineAttachment> leading_blank{
        {" /x", "x", "text/PLAIN", std::nullopt, ChatTimelineAttachmentKind::File, ChatTimelineAttachmentSource::File},
        {"/x", "x", "text/plain", std::nullopt, ChatTimelineAttachmentKind::File, ChatTimelineAttachmentSource::File}};
    const auto one = timeline_attachments("r", leading_blank);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id, "att_r_0");
    // Trimming serves the comparison alone. The surviving row keeps its path as given, leading
    // blank included.
    EXPECT_EQ(one[0].path, " /x");
}

TEST(InvalidUtf8, WrittenWithOneReplacementWithoutAnException) {
    auto block = message(ChatPresentationMessageRole::User);
    // E2 82 begins a three-byte UTF-8 character whose last byte is missing. The literal is split
    // because A and b are hex digits and would otherwise be read as part of the \x82 escape.
    block.text = "a\xE2\x82" "Ab";
    const auto rows = convert({{block}}, std::nullopt);
    std::string text;
    // nlohmann's dump throws on invalid UTF-8 by default, so the writer has to replace the bytes
    // for a broken message not to stop the whole row. Both bad bytes together become one U+FFFD,
    // written EF BF BD.
    ASSERT_NO_THROW(text = to_json_text(rows[0]));
    EXPECT_NE(text.find("\"text\":\"a\xEF\xBF\xBD" "Ab\""), std::string::npos) << text;
    // The value road must stand the same input, up to and including its dump to text.
    EXPECT_NO_THROW(platform::json::dump(to_json_value(rows[0])));
}

} // namespace
} // namespace tovalo::chat::presentation::models::blocks
