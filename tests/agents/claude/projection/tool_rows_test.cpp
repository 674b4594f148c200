/*
 * Feeds hand-built JSON transcript records into a Projection and checks the chat rows that come
 * out for tool calls, their results, their images and their questions. An assistant record opens
 * calls. A later user record answers them by tool use id, which completes the call's row or adds a
 * result row beside it. The state under test lives in the Projection: its rows, its known calls
 * and its open calls, so the order of message() calls matters, and a transcript key has to be set
 * before the result that should use it. Small builders make the records, and later tests cover
 * images, page loading and cost.
 */
#include "agents/claude/projection/projection.hpp"

#include "chat/timeline/attachments/attachments.hpp"
#include "support/cpu_time.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::claude::projection {
namespace {

using chat::contracts::ChatInterAgentDelivery;
using chat::contracts::ChatInterAgentLink;
using chat::contracts::ChatMessageDirection;
using chat::contracts::ChatMessagePeer;
using chat::contracts::ChatPatchStatus;
using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineAttachmentKind;
using chat::contracts::ChatTimelineCommandOutput;
using chat::contracts::ChatToolCategory;
using chat::contracts::ChatToolExchange;
using chat::contracts::ChatToolLineRange;
using chat::contracts::ChatToolOutputStatus;
using chat::contracts::ChatToolResultNotSaved;
using chat::contracts::ChatUnsentMark;
using chat::presentation::content::files::path_resolver::SessionStorage;
using nlohmann::json;

// One default-constructed Operations shared by the message() calls here, so the records and the
// Projection's own settings are what decide the rows.
const Operations kToolRowsNoOperations;
// Milliseconds, and the same instant as the timestamp text in tool_rows_assistant. Change both
// together, or the started_at and row time checks fail.
constexpr std::int64_t kToolRowsTime = 1767225600000;  // 2026-01-01T00:00:00Z

// Writes both an id and a name. Tests that need a block lacking one of them, or with an input that
// is not an object, spell the block out by hand.
json tool_rows_use(const std::string& id, const std::string& name, json input) {
    return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

// uuid names the record and message_id names the message. Two records with different uuids and one
// message_id count as parts of the same message, which decides whether earlier calls stay open.
json tool_rows_assistant(const std::string& uuid, const std::string& message_id, json content) {
    return json{{"type", "assistant"},
                {"uuid", uuid},
                {"timestamp", "2026-01-01T00:00:00Z"},
                {"message", {{"id", message_id}, {"model", "claude"}, {"content", std::move(content)}}}};
}

// The is_error key is written only for failures, so successful results are tested with the key
// absent rather than set to false.
json tool_rows_result_block(const std::string& id, json content, bool is_error = false) {
    json block{{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)}};
    if (is_error) block["is_error"] = true;
    return block;
}

// Stamped five seconds after tool_rows_assistant, which is where the 5000 ms duration of the shell
// case comes from. A null result stands for "no tool_use_result".
json tool_rows_user(const std::string& uuid, json content, json result = json()) {
    json record{{"type", "user"},
                {"uuid", uuid},
                {"timestamp", "2026-01-01T00:00:05Z"},
                {"message", {{"role", "user"}, {"content", std::move(content)}}}};
    // A default json() is null, so callers that pass nothing get a record without the key, not one
    // holding a null.
    if (!result.is_null()) record["tool_use_result"] = std::move(result);
    return record;
}

// "iVBORw0KGgo=" is the PNG signature.
json tool_rows_image(const char* data = "iVBORw0KGgo=") {
    return json{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", data}}}};
}

// Returns the first row with this id, or nullptr when there is none. The pointer leads into
// p.rows, so look the row up again after a call that changes the rows.
const ChatTimelineEntry* tool_rows_row(const Projection& p, const std::string& id) {
    for (const auto& row : p.rows) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

// Keeps the order of p.rows, so comparing against this list checks the order of the rows as well
// as which ones exist.
std::vector<std::string> tool_rows_ids(const Projection& p) {
    std::vector<std::string> ids;
    for (const auto& row : p.rows) ids.push_back(row.id);
    return ids;
}

// A call made by assistant message m1, then its result.
Projection tool_rows_answered(const std::string& name, const json& input, json result_content, bool is_error,
                              json record = json(), std::optional<std::string> transcript = std::nullopt) {
    Projection p;
    // Set before any message, because the key decides where a shell result goes: with it the
    // output gets a row of its own, without it the output lands on the call's row.
    if (transcript) p = std::move(p).with_transcript(*transcript);
    p.message(tool_rows_assistant("a1", "m1", json::array({tool_rows_use("t1", name, input)})), kToolRowsNoOperations,
              0);
    p.message(tool_rows_user("u1", json::array({tool_rows_result_block("t1", std::move(result_content), is_error)}),
                             std::move(record)),
              kToolRowsNoOperations, 0);
    return p;
}

// One record mixes the kinds of block. Blocks with an empty or absent id make nothing, a linked
// call is remembered without a row, a question becomes a reply row under its bare id, and a
// question call with no questions falls back to an ordinary call row.
TEST(ClaudeToolRows, ToolUseBlocksMakeCallRows) {
    Projection p = Projection().with_links({{"linked", SubagentLink{SubagentLink::Workflow{}}}});
    json record = tool_rows_assistant(
        "a1", "m1",
        json::array({{{"type", "text"}, {"text", "Let me look."}},
                     tool_rows_use("t1", "Read", {{"file_path", "/a.txt"}}),
                     {{"type", "tool_use"}, {"id", ""}, {"name", "Read"}},
                     {{"type", "tool_use"}, {"name", "Read"}},
                     tool_rows_use("linked", "Agent", {{"description", "help"}}),
                     tool_rows_use("q1", "AskUserQuestion", {{"questions", {{{"question", "Which?"}}}}}),
                     tool_rows_use("q2", "AskUserQuestion", {{"questions", json::array()}}),
                     {{"type", "tool_use"}, {"id", "t2"}, {"input", 3}}}));
    // Matched to the content blocks by index, eight entries for eight blocks. Index 1 belongs to
    // t1 and puts its start at 2000 ms past the record's time. Index 7 belongs to t2 and does not
    // parse, so t2 starts at the record's own timestamp.
    record["contentTimestamps"] = {"2026-01-01T00:00:01Z", "2026-01-01T00:00:02Z", nullptr, nullptr, nullptr,
                                   nullptr, nullptr, "not a time"};
    p.message(record, kToolRowsNoOperations, 0);
    p.message(record, kToolRowsNoOperations, 0);  // seen before: nothing changes

    EXPECT_EQ(tool_rows_ids(p), (std::vector<std::string>{"m1:text", "tool:t1:call", "q1", "tool:q2:call", "tool:t2:call"}));
    // Pairs of message id and tool use id, in the order the calls were opened. Neither the linked
    // call nor the asked question counts as open.
    EXPECT_EQ(p.open_calls.list(), (std::vector<std::pair<std::string, std::string>>{{"m1", "t1"}, {"m1", "q2"}, {"m1", "t2"}}));
    ASSERT_TRUE(p.calls.contains("t1"));
    EXPECT_EQ(p.calls.at("t1").started_at, kToolRowsTime + 2000);
    EXPECT_EQ(p.calls.at("t2").started_at, kToolRowsTime);
    // The t2 block has no name and its input is a number, yet it still makes a call, under the
    // fallback name.
    EXPECT_EQ(p.calls.at("t2").name, "Tool");
    // A linked call has no row but must stay known. An asked question is the reverse: it has a row
    // and no entry in calls.
    EXPECT_TRUE(p.calls.contains("linked"));
    EXPECT_FALSE(p.calls.contains("q1"));

    const auto* call = tool_rows_row(p, "tool:t1:call");
    ASSERT_TRUE(call && call->activity && call->activity->tool);
    EXPECT_EQ(call->kind, ChatTimelineEntryKind::Activity);
    // The row keeps the record's time even though the call's started_at took the later time of its
    // block.
    EXPECT_EQ(call->timestamp, kToolRowsTime);
    EXPECT_EQ(call->activity->activity_kind, ChatTimelineActivityKind::ToolCall);
    EXPECT_EQ(call->activity->tool->action, 1);

    // The row id is the bare tool use id, without the "tool:" prefix and ":call" suffix, so code
    // that looks for call rows by that pattern will not find it.
    const auto* question = tool_rows_row(p, "q1");
    ASSERT_TRUE(question && question->async_message);
    EXPECT_EQ(question->kind, ChatTimelineEntryKind::AgentReply);
    EXPECT_EQ(question->text, "Which?");
    EXPECT_EQ(question->item_id, "q1");
    EXPECT_EQ(question->async_message->questions.size(), 1U);
    EXPECT_EQ(tool_rows_row(p, "tool:q2:call")->activity->tool->action, 10);
}

// Checks how the "to" text of a SendMessage call is turned into a peer. The whole table runs for a
// main agent and for a subagent, and only local_agent may differ between the two.
TEST(ClaudeToolRows, TypedMessagesNameTheirRecipient) {
    using Peer = ChatMessagePeer;
    struct Case {
        const char* to;
        Peer peer;
        std::optional<ChatInterAgentLink> link;
    };
    const std::int64_t sent_at = kToolRowsTime;
    // The first recipient is trimmed and then found among the links, which gives it a title and a
    // link into its thread. The unlinked "a1b2c3d4" reads as a subagent without a title, while
    // "A1B2C3D", upper case and one character shorter, is taken as a session's name. The socket
    // address gives a session with no name, so the path is not passed on as one.
    const std::vector<Case> cases{
        {" agent-7 ", Peer{Peer::ClaudeSubagent{"Review the diff"}},
         ChatInterAgentLink{ChatInterAgentLink::AfterInThread{sent_at, "agent-7"}}},
        {"agent-8", Peer{Peer::ClaudeSession{"agent-8"}}, std::nullopt},
        {"a1b2c3d4", Peer{Peer::ClaudeSubagent{}}, std::nullopt},
        {"A1B2C3D", Peer{Peer::ClaudeSession{"A1B2C3D"}}, std::nullopt},
        {"uds:/tmp/peer.sock", Peer{Peer::ClaudeSession{}}, std::nullopt},
        {"team-lead", Peer{Peer::ClaudeSession{"team-lead"}}, std::nullopt},
    };
    for (const bool subagent : {false, true}) {
        for (const auto& c : cases) {
            // The match is on the agent id inside the Subagent link, "agent-7", not on the key
            // "s7" it is filed under. The Workflow link has no part in any expected peer.
            Projection p = Projection().with_links({
                {"w", SubagentLink{SubagentLink::Workflow{}}},
                {"s7", SubagentLink{SubagentLink::Subagent{"agent-7", "Review the diff"}}},
            });
            // Set before message(), since the row made there carries the flag as local_agent.
            p.subagent = subagent;
            p.message(tool_rows_assistant("a1", "m1",
                                          json::array({tool_rows_use("t1", "SendMessage",
                                                                     {{"to", c.to}, {"message", "Please check"}})})),
                      kToolRowsNoOperations, 0);
            const auto* row = tool_rows_row(p, "tool:t1:call");
            ASSERT_TRUE(row && row->activity && row->activity->agent_message) << c.to;
            const auto& message = *row->activity->agent_message;
            EXPECT_EQ(message.peer, c.peer) << c.to;
            EXPECT_EQ(message.link, c.link) << c.to;
            EXPECT_EQ(message.direction, ChatMessageDirection::Sent) << c.to;
            EXPECT_EQ(message.local_agent, subagent) << c.to;
            // Delivery stays unset until a result arrives; the sent and not-sent cases of the next
            // test fill it in.
            EXPECT_FALSE(message.delivery) << c.to;
            EXPECT_EQ(row->activity->output_text, "Please check") << c.to;
        }
    }
}

// Each case holds a Projection that has already taken its records, plus a check to run on it. The
// loop at the end applies the one rule shared by all cases, that no call is left open, and then
// the case's own check.
TEST(ClaudeToolRows, ResultsCompleteTheirCall) {
    struct Case {
        const char* what;
        Projection p;
        // An ASSERT inside a check returns from that lambda only, so a failing case does not stop
        // the later ones from running.
        std::function<void(const Projection&)> check;
    };
    const json web_input{{"url", "https://example.com"}};
    std::vector<Case> cases;
    cases.push_back({"a shell result with a transcript key makes an output row",
                     tool_rows_answered("Bash", {{"command", "ls"}}, "h\u00e9llo", false, json(), "native-1"),
                     [](const Projection& p) {
                         // The call's row stays a plain ToolCall here, because the output went to
                         // the separate ":result" row.
                         const auto* call = tool_rows_row(p, "tool:t1:call");
                         EXPECT_EQ(call->activity->activity_kind, ChatTimelineActivityKind::ToolCall);
                         const auto* output = tool_rows_row(p, "tool:t1:result");
                         ASSERT_TRUE(output && output->activity && output->activity->command_output);
                         EXPECT_EQ(output->activity->summary_text, "Command output available. Open to view.");
                         const auto& protocol =
                             std::get<ChatTimelineCommandOutput::Protocol>(output->activity->command_output->form);
                         // The result text names no exit code and is not an error, so the code is
                         // taken as 0.
                         EXPECT_EQ(protocol.exit_code, 0);
                         // Counts UTF-8 bytes, not characters: the accented letter takes two, so
                         // the five letters make 6.
                         EXPECT_EQ(protocol.output.byte_length, 6U);
                         // The thread, turn and item ids come from three places: the transcript
                         // key, the uuid of the user record and the tool use id.
                         EXPECT_EQ(protocol.output.thread_id, "native-1");
                         EXPECT_EQ(protocol.output.turn_id, "u1");
                         EXPECT_EQ(protocol.output.item_id, "t1");
                         EXPECT_EQ(protocol.output.updated_at_ordinal, 1U);
                         EXPECT_TRUE(protocol.output.captured_complete);
                         // No duration is given in the result, so it is the gap between the two
                         // records, 00:00:00 to 00:00:05.
                         EXPECT_EQ(output->activity->tool->duration_ms, 5000U);
                     }});
    // The exit code is read from the result's first line, "Exit code 137", and then also appears
    // in the summary text.
    cases.push_back({"a killed command",
                     tool_rows_answered("Bash", {{"command", "sleep 9"}}, "Exit code 137\nKilled", true, json(),
                                        "native-1"),
                     [](const Projection& p) {
                         const auto* output = tool_rows_row(p, "tool:t1:result");
                         ASSERT_TRUE(output && output->activity);
                         EXPECT_EQ(output->activity->summary_text, "Process exited with code 137. Open output to view.");
                         EXPECT_EQ(output->activity->command_output->exit_code(), 137);
                     }});
    // The same kind of call as the first case but with no transcript key, so the one row changes
    // from ToolCall to ToolOutput and holds the text itself.
    cases.push_back({"a shell result without a transcript key completes the call row",
                     tool_rows_answered("Bash", {{"command", "ls"}}, "a\nb", false),
                     [](const Projection& p) {
                         EXPECT_FALSE(tool_rows_row(p, "tool:t1:result"));
                         const auto& activity = *tool_rows_row(p, "tool:t1:call")->activity;
                         EXPECT_EQ(activity.activity_kind, ChatTimelineActivityKind::ToolOutput);
                         EXPECT_EQ(activity.output_text, "a\nb");
                     }});
    // The patch comes from structuredPatch in the record's tool_use_result, not from the call's
    // old and new strings alone. Once there is a patch, the "ok" text is dropped.
    cases.push_back({"an applied edit",
                     tool_rows_answered("Edit", {{"file_path", "f"}, {"old_string", "a"}, {"new_string", "b"}},
                                        "ok", false,
                                        {{"durationMs", 9},
                                         {"structuredPatch",
                                          {{{"oldStart", 3}, {"oldLines", 1}, {"newStart", 3}, {"newLines", 1},
                                            {"lines", {"-a", "+b"}}}}}}),
                     [](const Projection& p) {
                         const auto& activity = *tool_rows_row(p, "tool:t1:call")->activity;
                         ASSERT_TRUE(activity.patch);
                         EXPECT_EQ(activity.patch->status, ChatPatchStatus::Completed);
                         EXPECT_EQ(activity.patch->changes[0].initial_modified_line_number, 3U);
                         // The record does say durationMs 9, but an applied edit shows no
                         // duration.
                         EXPECT_FALSE(activity.tool->duration_ms);
                         EXPECT_FALSE(activity.output_text);
                         EXPECT_EQ(activity.tool->category, ChatToolCategory::Edit);
                     }});
    // is_error is true here as in the next case, yet the wording of the text makes this Declined
    // and not Error. No patch and no edit category may remain, since nothing was changed.
    cases.push_back({"a refused edit",
                     tool_rows_answered("Edit", {{"file_path", "f"}, {"old_string", "a"}, {"new_string", "b"}},
                                        " The user doesn't want to proceed with this tool use.", true),
                     [](const Projection& p) {
                         const auto& activity = *tool_rows_row(p, "tool:t1:call")->activity;
                         EXPECT_EQ(activity.tool->output_status, ChatToolOutputStatus::Declined);
                         EXPECT_FALSE(activity.patch);
                         EXPECT_FALSE(activity.tool->category);
                         EXPECT_EQ(activity.output_text, "The user doesn't want to proceed with this tool use.");
                     }});
    // The surrounding tool_use_error tags are stripped and only the text between them is shown.
    cases.push_back({"a failed edit with the error tags",
                     tool_rows_answered("Edit", {{"file_path", "f"}, {"old_string", "a"}, {"new_string", "b"}},
                                        "<tool_use_error>String not found</tool_use_error>", true),
                     [](const Projection& p) {
                         const auto& activity = *tool_rows_row(p, "tool:t1:call")->activity;
                         EXPECT_EQ(activity.tool->output_status, ChatToolOutputStatus::Error);
                         EXPECT_EQ(activity.output_text, "String not found");
                     }});
    // The padded number and tab in front of each line are removed, as is the last newline, so the
    // text becomes "x\ny". The numbers still serve to work out the range when the record gives
    // none.
    cases.push_back({"a read listing",
                     tool_rows_answered("Read", {{"file_path", "/src/a.rs"}}, "     1\tx\n     2\ty\n", false),
                     [](const Projection& p) {
                         const auto& activity = *tool_rows_row(p, "tool:t1:call")->activity;
                         EXPECT_EQ(activity.output_text, "x\ny");
                         EXPECT_EQ(activity.tool->source_path, "/src/a.rs");
                         EXPECT_EQ(activity.tool->line_range, (ChatToolLineRange{1, 2}));
                         EXPECT_FALSE(activity.tool->show_line_label);
                     }});
    cases.push_back({"a read with its line range",
                     tool_rows_answered("Read", {{"file_path", "/src/a.rs"}}, "10\tx\n11\ty", false,
                                        {{"type", "text"},
                                         {"file", {{"startLine", 10}, {"numLines", 2}, {"totalLines", 5}}}}),
                     [](const Projection& p) {
                         const auto& tool = *tool_rows_row(p, "tool:t1:call")->activity->tool;
                         EXPECT_EQ(tool.line_range, (ChatToolLineRange{10, 2}));
                         EXPECT_TRUE(tool.show_line_label);
                     }});
    // A tool without a display of its own keeps request and result together in exchange, with
    // output_text left unset. The request is the input's dump() text, so the check compares exact
    // JSON text.
    cases.push_back({"a generic tool keeps its request and result",
                     tool_rows_answered("WebFetch", web_input, "page text", false, {{"durationSeconds", 1.5}}),
                     [web_input](const Projection& p) {
                         const auto& activity = *tool_rows_row(p, "tool:t1:call")->activity;
                         EXPECT_FALSE(activity.output_text);
                         EXPECT_EQ(activity.tool->exchange,
                                   (ChatToolExchange{web_input.dump(), std::nullopt, std::string("page text")}));
                         // durationSeconds 1.5 is converted to milliseconds.
                         EXPECT_EQ(activity.tool->duration_ms, 1500U);
                     }});
    // Built by hand because tool_rows_answered makes the call first. With no call to complete, the
    // result gets a row of its own, whose tool is unnamed because a result block carries only the
    // id.
    cases.push_back({"a result for a call never seen",
                     [] {
                         Projection p;
                         p.message(tool_rows_user("u1", json::array({tool_rows_result_block("t9", "boom", true)})),
                                   kToolRowsNoOperations, 0);
                         return p;
                     }(),
                     [](const Projection& p) {
                         EXPECT_EQ(tool_rows_ids(p), std::vector<std::string>{"tool:t9:result"});
                         const auto& activity = *p.rows[0].activity;
                         EXPECT_EQ(activity.activity_kind, ChatTimelineActivityKind::ToolOutput);
                         EXPECT_EQ(activity.output_text, "boom");
                         EXPECT_EQ(activity.tool->output_status, ChatToolOutputStatus::Error);
                         EXPECT_TRUE(std::holds_alternative<chat::contracts::ChatToolUnnamed>(activity.tool->tool_name));
                     }});
    // The block itself looks like a success, with is_error false and the text "done". The success
    // flag in tool_use_result wins, and its message becomes the reason.
    cases.push_back({"a message that was not sent",
                     tool_rows_answered("SendMessage", {{"to", "peer"}, {"message", "hi"}}, "done", false,
                                        {{"success", false}, {"message", "Recipient is gone"}}),
                     [](const Projection& p) {
                         const auto& message = *tool_rows_row(p, "tool:t1:call")->activity->agent_message;
                         EXPECT_EQ(message.delivery,
                                   (ChatInterAgentDelivery{ChatInterAgentDelivery::NotSent{"Recipient is gone"}}));
                     }});
    cases.push_back({"a message that was sent",
                     tool_rows_answered("SendMessage", {{"to", "peer"}, {"message", "hi"}}, "Message sent", false),
                     [](const Projection& p) {
                         const auto& message = *tool_rows_row(p, "tool:t1:call")->activity->agent_message;
                         EXPECT_EQ(message.delivery, (ChatInterAgentDelivery{ChatInterAgentDelivery::Sent{}}));
                     }});
    // The summary is the first line that is not blank, trimmed: the empty line and the line of
    // spaces are skipped and " First reason " becomes "First reason". The plan itself stays as the
    // output text.
    cases.push_back({"a plan note that failed",
                     tool_rows_answered("ExitPlanMode", {{"plan", "1. do"}}, "\n  \n First reason \nsecond", true),
                     [](const Projection& p) {
                         const auto& activity = *tool_rows_row(p, "tool:t1:call")->activity;
                         EXPECT_EQ(activity.activity_kind, ChatTimelineActivityKind::Event);
                         EXPECT_EQ(activity.summary_text, "First reason");
                         EXPECT_EQ(activity.output_text, "1. do");
                     }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Holds for the never-seen call too: its result must not leave an entry behind.
        EXPECT_TRUE(c.p.open_calls.empty());
        c.check(c.p);
    }
}

TEST(ClaudeToolRows, ResultsThatMakeNoCallRow) {
    // No usable id: nothing happens, the open call stays.
    Projection p = Projection().with_links({{"linked", SubagentLink{SubagentLink::Workflow{}}}});
    p.message(tool_rows_assistant("a1", "m1",
                                  json::array({tool_rows_use("t1", "Read", {{"file_path", "/a"}}),
                                               tool_rows_use("linked", "Agent", json::object())})),
              kToolRowsNoOperations, 0);
    // A linked call is not opened by message(), so it is opened by hand here. That lets the test
    // see that its result closes it even though it makes no row.
    p.open_calls.open("m1", "linked");
    const auto rows_before = p.rows;
    // Three results in one record: an empty id, an id that is a number, and the linked call with
    // an image. The image must not make a row either.
    p.message(tool_rows_user("u1", json::array({tool_rows_result_block("", "x"),
                                                {{"type", "tool_result"}, {"tool_use_id", 5}},
                                                tool_rows_result_block("linked", json::array({tool_rows_image()}))})),
              kToolRowsNoOperations, 0);
    EXPECT_EQ(p.rows, rows_before);
    EXPECT_EQ(p.open_calls.list(), (std::vector<std::pair<std::string, std::string>>{{"m1", "t1"}}));
}

// Answers are placed on the question row itself, so no result row appears and the row list stays
// at "q1".
TEST(ClaudeToolRows, QuestionsTakeTheirAnswers) {
    const json input{{"questions", {{{"question", "Color?"}}, {{"question", "Size?"}}}}};
    // The answers come as one sentence of "question"="answer" pairs. Each is matched to its
    // question by the quoted text, and the closing sentence belongs to no answer.
    const std::string answer = R"("Color?"="red", "Size?"="big". You can now continue.)";
    for (const bool is_error : {false, true}) {
        Projection p;
        p.message(tool_rows_assistant("a1", "m1", json::array({tool_rows_use("q1", "AskUserQuestion", input)})),
                  kToolRowsNoOperations, 0);
        p.message(tool_rows_user("u1", json::array({tool_rows_result_block("q1", answer, is_error)})),
                  kToolRowsNoOperations, 0);
        EXPECT_EQ(tool_rows_ids(p), std::vector<std::string>{"q1"});
        const auto& questions = p.rows[0].async_message->questions;
        // An error result carries the same text here, yet its pairs must not be taken as answers.
        EXPECT_EQ(questions[0].answer, is_error ? std::nullopt : std::optional<std::string>("red"));
        EXPECT_EQ(questions[1].answer, is_error ? std::nullopt : std::optional<std::string>("big"));
    }
}

// Progress is laid over the row of an open call. The result builds that row afresh from the call
// and its result, so progress shown earlier has to disappear.
TEST(ClaudeToolRows, AResultRebuildsTheCallDroppingWorkerProgress) {
    Projection p;
    p.message(tool_rows_assistant("a1", "m1", json::array({tool_rows_use("t1", "Artifact", {{"title", "Doc"}})})),
              kToolRowsNoOperations, 0);
    chat::contracts::ChatExplainerVideo progress;
    progress.scenes = 3;
    p.tool_progress("t1", progress);
    // No call has this id, so there is no row for the progress to go to.
    p.tool_progress("missing", progress);
    EXPECT_EQ(tool_rows_row(p, "tool:t1:call")->activity->tool->explainer_video, progress);
    p.message(tool_rows_user("u1", json::array({tool_rows_result_block("t1", "made")})), kToolRowsNoOperations, 0);
    const auto& activity = *tool_rows_row(p, "tool:t1:call")->activity;
    EXPECT_FALSE(activity.tool->explainer_video);
    p.tool_progress("t1", progress);  // completed: ignored
    EXPECT_FALSE(tool_rows_row(p, "tool:t1:call")->activity->tool->explainer_video);
}

// Calls stay open for as long as records of their own message arrive. The first assistant record
// with another message id closes the unanswered ones and marks their output as not saved.
TEST(ClaudeToolRows, AnotherMessageClosesTheOpenCalls) {
    Projection p;
    p.message(tool_rows_assistant("a1", "m1",
                                  json::array({tool_rows_use("sh", "Bash", {{"command", "make"}}),
                                               tool_rows_use("web", "WebSearch", {{"query", "q"}}),
                                               tool_rows_use("done", "Grep", {{"pattern", "p"}})})),
              kToolRowsNoOperations, 0);
    p.message(tool_rows_user("u1", json::array({tool_rows_result_block("done", "1 match")})), kToolRowsNoOperations, 0);
    // A copy rather than a reference, because it is compared with the row after further messages
    // have been taken in.
    const auto answered = *tool_rows_row(p, "tool:done:call")->activity;
    // A second record of the same message keeps them open.
    p.message(tool_rows_assistant("a2", "m1", json::array({tool_rows_use("late", "Read", {{"file_path", "/x"}})})),
              kToolRowsNoOperations, 0);
    // "sh", "web" and "late" are open. "done" was closed by its result.
    EXPECT_EQ(p.open_calls.size(), 3U);
    p.message(tool_rows_assistant("a3", "m2", json::array({tool_rows_use("next", "Read", {{"file_path", "/y"}})})),
              kToolRowsNoOperations, 0);
    EXPECT_EQ(p.open_calls.list(), (std::vector<std::pair<std::string, std::string>>{{"m2", "next"}}));

    // How the missing output is shown depends on the tool. The shell call stays a ToolCall with an
    // unsent mark, the web search turns into ToolOutput with a not-saved result in its exchange,
    // and the read turns into ToolOutput as well.
    const auto& shell = *tool_rows_row(p, "tool:sh:call")->activity;
    EXPECT_EQ(shell.activity_kind, ChatTimelineActivityKind::ToolCall);
    EXPECT_EQ(shell.tool->unsent_mark, ChatUnsentMark::output_not_saved());
    const auto& web = *tool_rows_row(p, "tool:web:call")->activity;
    EXPECT_EQ(web.activity_kind, ChatTimelineActivityKind::ToolOutput);
    // The full variant is spelled out because std::variant compares only with the same variant
    // type, not with one of its alternatives.
    EXPECT_EQ(web.tool->exchange->result, (std::variant<std::monostate, ChatToolResultNotSaved, std::string>(
                                              ChatToolResultNotSaved{})));
    EXPECT_EQ(tool_rows_row(p, "tool:late:call")->activity->activity_kind, ChatTimelineActivityKind::ToolOutput);
    // A call that already has its result must come through the closing untouched.
    EXPECT_EQ(*tool_rows_row(p, "tool:done:call")->activity, answered);
}

// tool_use_result sits on the record and does not say which result block it describes. It is used
// when the record holds exactly one result and ignored when there are two.
TEST(ClaudeToolRows, TheToolUseResultBelongsToASingleResult) {
    const json record{{"durationMs", 42}};
    for (const bool single : {true, false}) {
        Projection p;
        p.message(tool_rows_assistant("a1", "m1",
                                      json::array({tool_rows_use("t1", "Skill", {{"skill", "s"}}),
                                                   tool_rows_use("t2", "Skill", {{"skill", "s"}})})),
                  kToolRowsNoOperations, 0);
        json content = json::array({tool_rows_result_block("t1", "one")});
        if (!single) content.push_back(tool_rows_result_block("t2", "two"));
        p.message(tool_rows_user("u1", content, record), kToolRowsNoOperations, 0);
        // With two results the duration stays unset, although the records are five seconds apart.
        // That gap is used for the shell output row, not for this tool.
        EXPECT_EQ(tool_rows_row(p, "tool:t1:call")->activity->tool->duration_ms,
                  single ? std::optional<std::uint64_t>(42) : std::nullopt);
    }
}

// The members depend on each other in the order they are declared: the app handle is made from the
// directory, and the storage from the app handle. Reordering them would use a member before it is
// built.
class ClaudeToolRowImages : public ::testing::Test {
protected:
    testing::TempDir dir_;
    std::shared_ptr<testing::RecordingAppHandle> app_ = std::make_shared<testing::RecordingAppHandle>(dir_.path());
    std::optional<SessionStorage> storage_ = SessionStorage::of_session(app_.get(), "session-1");
};

// Each case sends the same four result blocks and differs in the tool or path that asked for them,
// so the labels and the missing rows come from the call alone.
TEST_F(ClaudeToolRowImages, ImagesOfAResultBecomeRowsWithLabels) {
    // The optional may be empty, and the pasted path below dereferences it.
    ASSERT_TRUE(storage_);
    struct Case {
        const char* what;
        std::string tool_use_id;
        std::string name;
        json input;
        std::vector<std::pair<std::string, std::string>> rows;  // id, label
    };
    // An image block without data makes no row but still uses up a number. Text blocks are not
    // counted, so the blocks image, text, broken, image give the ids 0 and 2.
    json broken = tool_rows_image();
    broken["source"].erase("data");
    // A path inside the session's own storage folder marks the file as one that was pasted into
    // the chat, so reading it back must not show the image a second time.
    const std::string pasted = (storage_->folder() / "shot.png").string();
    // A read takes its label from the file name and other tools use "Image.png". Images after the
    // first add their number plus one, so index 2 is labelled "(3)".
    const std::vector<Case> cases{
        {"a read image", "t1", "Read", {{"file_path", "/home/u/shot.png"}},
         {{"tool:t1:image:0", "shot.png"}, {"tool:t1:image:2", "shot.png (3)"}}},
        {"another tool", "t1", "Screenshot", json::object(),
         {{"tool:t1:image:0", "Image.png"}, {"tool:t1:image:2", "Image.png (3)"}}},
        {"a pasted file read back", "t1", "Read", {{"file_path", pasted}}, {}},
    };
    for (const auto& c : cases) {
        Projection p;
        // Set in every case, so that only the path decides whether the file counts as pasted.
        p.storage = storage_;
        p.message(tool_rows_assistant("a1", "m1", json::array({tool_rows_use(c.tool_use_id, c.name, c.input)})),
                  kToolRowsNoOperations, 0);
        p.message(tool_rows_user("u1", json::array({tool_rows_result_block(
                                           c.tool_use_id, json::array({tool_rows_image(),
                                                                       {{"type", "text"}, {"text", "caption"}},
                                                                       broken, tool_rows_image("iVBORw0KGgoA")}))})),
                  kToolRowsNoOperations, 0);
        std::vector<std::pair<std::string, std::string>> images;
        for (const auto& row : p.rows) {
            // Image rows are replies while the call's own row is an activity, so this keeps the
            // images only.
            if (row.kind != ChatTimelineEntryKind::AgentReply) continue;
            images.emplace_back(row.id, row.text);
            ASSERT_TRUE(row.attachments) << c.what;
            ASSERT_EQ(row.attachments->size(), 1U) << c.what;
            EXPECT_EQ((*row.attachments)[0].source, chat::contracts::ChatTimelineAttachmentSource::ToolResult);
        }
        EXPECT_EQ(images, c.rows) << c.what;
        if (c.name == "Read" && !c.rows.empty()) {
            const auto& read = *tool_rows_row(p, "tool:t1:call")->activity;
            // The text is set but empty: the caption next to the images is not repeated on the
            // read's row.
            EXPECT_EQ(read.output_text, "");
            EXPECT_EQ(read.tool->source_path, "/home/u/shot.png");
        }
        // With no image rows, the call's row still records that what it read was an image.
        if (c.rows.empty()) {
            EXPECT_EQ(tool_rows_row(p, "tool:t1:call")->activity->tool->attachment_kind,
                      ChatTimelineAttachmentKind::Image);
        }
    }
}

// The tool use id ends up in the name of the attachment file. Ids with separators or ".." must
// still give one plain name directly inside the inline attachment folder.
TEST_F(ClaudeToolRowImages, AToolUseIdShapedLikeAPathStaysAName) {
    const auto folder = chat::timeline::attachments::inline_attachment_folder();
    ASSERT_TRUE(folder);
    // They cover climbing out at the start, climbing in the middle, an absolute path, which would
    // replace the folder if joined with std::filesystem's operator/, and a backslash separator.
    for (const std::string id : {"../x", "a/../../b", "/abs/..", "..\\y"}) {
        Projection p;
        p.message(tool_rows_user("u1", json::array({tool_rows_result_block(id, json::array({tool_rows_image()}))})),
                  kToolRowsNoOperations, 0);
        // The row id keeps the tool use id unchanged; only the file name is altered. No call came
        // first, and the image still gets its row.
        const auto* row = tool_rows_row(p, "tool:" + id + ":image:0");
        ASSERT_TRUE(row && row->attachments) << id;
        const auto& attachment = (*row->attachments)[0];
        EXPECT_EQ(attachment.name.find('/'), std::string::npos) << attachment.name;
        EXPECT_EQ(attachment.name.find(".."), std::string::npos) << attachment.name;
        // Compares the parent as written, without resolving it. A name such as "../x" would give a
        // parent ending in "..", which is not the folder.
        EXPECT_EQ(std::filesystem::path(attachment.path).parent_path(), *folder) << attachment.path;
    }
}

// Loads calls from tool_calls entries, each with the wanted ids, an ordinal and the full assistant
// record. From the first entry only t1 and q1 are taken: the 7 is not a string, t2 is not listed,
// and the text block makes no row. An entry with no ordinal or a negative one is skipped whole.
TEST(ClaudeToolRowPages, WithToolCallsLoadsOnlyTheWantedCalls) {
    const json tool_calls = json::array({
        {{"ids", {"t1", "q1", 7}},
         {"ordinal", 3},
         {"message", tool_rows_assistant("a1", "m1",
                                         json::array({{{"type", "text"}, {"text", "hello"}},
                                                      tool_rows_use("t1", "Read", {{"file_path", "/a"}}),
                                                      tool_rows_use("t2", "Read", {{"file_path", "/b"}}),
                                                      tool_rows_use("q1", "AskUserQuestion",
                                                                    {{"questions", {{{"question", "Q?"}}}}})}))}},
        {{"ids", {"t3"}},
         {"message", tool_rows_assistant("a2", "m2", json::array({tool_rows_use("t3", "Read", json::object())}))}},
        {{"ids", {"t4"}},
         {"ordinal", -1},
         {"message", tool_rows_assistant("a3", "m3", json::array({tool_rows_use("t4", "Read", json::object())}))}},
    });
    Projection p;
    // A row that is already there, to show that loaded calls are added after it and that index()
    // counts it.
    p.upsert("existing", ChatTimelineEntryKind::AgentReply, "x", 0, std::nullopt, std::nullopt);
    p = std::move(p).with_tool_calls(tool_calls, 5);
    EXPECT_EQ(tool_rows_ids(p), (std::vector<std::string>{"existing", "tool:t1:call", "q1"}));
    EXPECT_EQ(p.index("q1"), 2U);
    EXPECT_TRUE(p.calls.contains("t1"));
    EXPECT_FALSE(p.calls.contains("t2"));
    EXPECT_FALSE(p.calls.contains("t3"));
    // A loaded call is open just like one read from the page, which is what lets a later result
    // complete it. The question is not, as in the first test.
    EXPECT_EQ(p.open_calls.list(), (std::vector<std::pair<std::string, std::string>>{{"m1", "t1"}}));
    // The 3 is the ordinal of the entry the call came from, so the loaded row sorts by its place
    // in the transcript and not by when it was loaded.
    EXPECT_EQ(tool_rows_row(p, "tool:t1:call")->source_order.ordering_key(), (std::vector<std::uint64_t>{0, 1, 3, 1}));

    // A result on the page now completes the loaded call.
    p.message(tool_rows_user("u1", json::array({tool_rows_result_block("t1", "1\tline")})), kToolRowsNoOperations, 0);
    EXPECT_EQ(tool_rows_row(p, "tool:t1:call")->activity->output_text, "line");

    Projection unchanged;
    // The entry has a good ordinal and message but no ids, so nothing in it is wanted.
    unchanged = std::move(unchanged).with_tool_calls(json::array({{{"ordinal", 0}, {"message", tool_calls[0]["message"]}}}), 5);
    EXPECT_TRUE(unchanged.rows.empty());
    EXPECT_TRUE(unchanged.calls.empty());
    // An object where an array is expected is treated as having no calls.
    unchanged = std::move(unchanged).with_tool_calls(json::object(), 5);
    EXPECT_TRUE(unchanged.rows.empty());
}

// Starts from a mix of rows and removes those of two calls. It is given only the row list, so the
// Projection's known and open calls are not touched.
TEST(ClaudeToolRowPages, OmitCompletedCallsDropsTheCallsRows) {
    Projection p;
    p.message(tool_rows_assistant("a1", "m1",
                                  json::array({{{"type", "text"}, {"text", "hi"}},
                                               tool_rows_use("t1", "Bash", {{"command", "ls"}}),
                                               tool_rows_use("q1", "AskUserQuestion",
                                                             {{"questions", {{{"question", "Q?"}}}}}),
                                               tool_rows_use("t2", "Read", {{"file_path", "/a"}})})),
              kToolRowsNoOperations, 0);
    // Set after the calls but before the result, so that the shell result gets its own ":result"
    // row and there are two rows of t1 to drop.
    p.transcript = "native";
    p.message(tool_rows_user("u1", json::array({tool_rows_result_block("t1", json::array({tool_rows_image()}))})),
              kToolRowsNoOperations, 0);
    const std::vector<std::string> all{"m1:text", "tool:t1:call", "q1", "tool:t2:call", "tool:t1:result",
                                       "tool:t1:image:0"};
    ASSERT_EQ(tool_rows_ids(p), all);
    // An empty list of ids leaves the rows as they are.
    Projection::omit_completed_calls(p.rows, {});
    EXPECT_EQ(tool_rows_ids(p), all);
    // The call and result rows of t1 go, and so does the question row, which is found by its bare
    // id. The image row stays, although it also belongs to t1.
    Projection::omit_completed_calls(p.rows, {"t1", "q1"});
    EXPECT_EQ(tool_rows_ids(p), (std::vector<std::string>{"m1:text", "tool:t2:call", "tool:t1:image:0"}));
}

// One message may open thousands of calls, one record each, and their
// results come one by one: every record and every result costs the same
// however many calls are open.
TEST(ClaudeToolRows, ManyOpenCallsOfOneMessageCostLinearly) {
    // Feeds n calls and then n results of one message and returns the time spent. The number of
    // open calls climbs to n and falls back to 0, so a scan of them on each record would show as
    // quadratic growth.
    const auto cost = [](std::size_t n) {
        // At 46 characters it is too long for the in-place buffer of the common std::string
        // implementations, so needless copies of it cost an allocation each.
        const std::string message_id = "msg_01" + std::string(40, 'x');
        std::vector<json> records;
        // All records are built before the clock starts, so making the JSON is not part of the
        // measured time.
        records.reserve(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            records.push_back(tool_rows_assistant(fmt::format("a{}", i), message_id,
                                                  json::array({tool_rows_use(fmt::format("t{}", i), "Read",
                                                                             {{"file_path", "/a"}})})));
        }
        for (std::size_t i = 0; i < n; ++i) {
            records.push_back(tool_rows_user(fmt::format("u{}", i),
                                             json::array({tool_rows_result_block(fmt::format("t{}", i), "x")})));
        }
        Projection p;
        // Time of this thread on the processor, not time on the clock, so waiting while other
        // processes run is not counted.
        const auto start = testing::thread_cpu_time();
        for (const auto& record : records) p.message(record, kToolRowsNoOperations, 0);
        const auto spent = testing::thread_cpu_time() - start;
        // Makes sure that the timed work was done in full: had results failed to match their
        // calls, the figure would mean nothing.
        EXPECT_TRUE(p.open_calls.empty());
        return spent;
    };
    // 4 times the calls: linear cost about 4 times, a scan of every open call
    // per record 16 times. The bound sits between the two, with room for what a
    // loaded machine adds to one run and not the other (6.1 was seen).
    (void)cost(300);  // warms the allocator and caches up
    const auto small = cost(1'500);
    const auto large = cost(6'000);
    EXPECT_LT(large.count(), small.count() * 10) << "small " << small.count() << " ns, large " << large.count() << " ns";
}

} // namespace
} // namespace tovalo::agents::claude::projection
