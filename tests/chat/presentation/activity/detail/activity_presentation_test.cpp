// One timeline activity entry made into one finished activity row.
#include "chat/presentation/activity/detail/activity_presentation.hpp"
#include "chat/presentation/support/timeline_values.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovalo::chat::presentation::activity::detail {
namespace {

using namespace models::blocks;
using contracts::ChatTimelineActivityKind;
using contracts::ChatToolCategory;
using contracts::ChatToolOutputStatus;
using testing::presentation::call;
using testing::presentation::entry;
using testing::presentation::output;
using testing::presentation::tool;
using testing::presentation::ToolBuilder;
using Kind = ChatPresentationActivityKind;
using Status = ChatPresentationActivityStatus;
using Mode = ChatPresentationActivityDisplayMode;
using Style = ChatPresentationTextStyle;

// The tests take their rows through this one call, so a change to how the function under test is
// invoked is made here once.
ChatPresentationActivity present(const ActivityEntryValues& values) {
    return canonical_activity_presentation_with_browser_markdown(values);
}

// The peer and the NotSent delivery matter together: the delivery makes the row signal "Not sent"
// even though the direction says Sent.
contracts::ChatTimelineInterAgentMessage message_to_subagent() {
    contracts::ChatTimelineInterAgentMessage message;
    message.direction = contracts::ChatMessageDirection::Sent;
    message.peer.value = contracts::ChatMessagePeer::ClaudeSubagent{"reviewer"};
    message.delivery = contracts::ChatInterAgentDelivery{contracts::ChatInterAgentDelivery::NotSent{"busy"}};
    return message;
}

// The command is taken by value and moved into the record. It is the one field the tests read
// back, through the row's command_output(); the other values are not checked.
contracts::ChatTimelineCommandOutput protocol_output(std::string command) {
    return {contracts::ChatTimelineCommandOutput::Protocol{0, "cmd-1", std::move(command), {"th", "tu", "it", 1, 10, true}}};
}

// The entry is filled with an agent message, an explicit command and a command output at once, so
// the row shows which of them takes precedence. Dropping one of the command fields would weaken
// the test without making it fail.
TEST(ActivityPresentation, AgentMessageWinsOverACommand) {
    auto values = output(tool("Bash").category(ChatToolCategory::Command).status(ChatToolOutputStatus::Declined));
    values.agent_message = message_to_subagent();
    values.explicit_command = "ls -la";
    values.command_output = protocol_output("ls -la");
    values.fallback_summary = "Asked the reviewer";
    const auto row = present(values);
    ASSERT_TRUE(row.message);
    // Compared with the message's own title() and not a literal, so this checks where the title
    // comes from and leaves its wording to the message.
    EXPECT_EQ(row.title, row.message->title());
    EXPECT_EQ(row.kind, Kind::Tool);
    EXPECT_EQ(row.shell_command, std::nullopt);
    EXPECT_EQ(row.display.signal, "Not sent");
    // The tool's Declined status survives next to the "Not sent" signal. Session messages behave
    // differently: there a declined tool still ends in Failed.
    EXPECT_EQ(row.status, Status::Declined);
    // One fallback summary feeds both the subtitle and the message preview.
    EXPECT_EQ(row.subtitle, "Asked the reviewer");
    EXPECT_EQ(row.message->preview, "Asked the reviewer");
    EXPECT_EQ(row.tool_category, ChatToolCategory::Command);
}

// The same command tool goes through three stages: a call, an output with a command record, and an
// output without one. The record, not the tool category, turns an output into a command row.
TEST(ActivityPresentation, CommandCallsAndTheirOutputs) {
    const auto bash = tool("Bash").category(ChatToolCategory::Command);
    // No explicit_command is set for the call, so the shell command has to be read out of this
    // JSON.
    const std::string arguments = R"({"command": "ls -la"})";

    const auto pending = present(call(bash, arguments));
    EXPECT_EQ(pending.kind, Kind::Command);
    // With no description the title stays empty and the command text stands in shell_command
    // alone.
    EXPECT_EQ(pending.title, "");
    EXPECT_EQ(pending.shell_command, "ls -la");
    // A command call carries no status, while a plain tool call in the kind table below reports
    // InProgress.
    EXPECT_EQ(pending.status, std::nullopt);
    EXPECT_EQ(pending.lifecycle, ChatPresentationActivityLifecycle::Call);
    EXPECT_EQ(pending.display, (ChatPresentationActivityDisplay{Mode::Routine, Style::Code, std::nullopt}));

    // The description goes on a copy, so bash itself stays without one for the plain case further
    // down. The padding around "List files" checks that the title is trimmed.
    auto finished_values = output(ToolBuilder(bash).description("  List files  "), arguments);
    finished_values.command_output = protocol_output("ls -la");
    finished_values.workspace_root = "/work/proj";
    const auto finished = present(finished_values);
    EXPECT_EQ(finished.kind, Kind::CommandOutput);
    EXPECT_EQ(finished.title, "List files");
    EXPECT_EQ(finished.working_directory, "/work/proj");
    ASSERT_TRUE(finished.command_output());
    EXPECT_EQ(finished.command_output()->command, "ls -la");

    // Without an output record the output is an ordinary tool row.
    const auto plain = present(output(bash, "total 0"));
    EXPECT_EQ(plain.kind, Kind::Tool);
    // The Command category alone does not bring a shell command, and with no description the title
    // falls back to the tool's name.
    EXPECT_EQ(plain.shell_command, std::nullopt);
    EXPECT_EQ(plain.title, "Bash");
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before any row is built from it.
void write_file(const std::filesystem::path& path) { std::ofstream(path) << "x\n"; }

TEST(ActivityPresentation, CommandDetailPointsAtTheFirstFileRead) {
    // Declared outside the loop so the directory object lives as long as the rows built against
    // its path.
    testing::TempDir workspace;
    for (const char* name : {"a.py", "b.rs", "c.rs", "notes.md"}) write_file(workspace.path() / name);
    const std::string root = workspace.path().string();
    struct Case {
        std::string command;
        std::string first;
        std::optional<std::string> hint;
        ChatPresentationDetailFormat format;
    };
    // The first file read names the detail, but the language hint needs agreement. a.py and b.rs
    // differ, so there is no hint; b.rs and c.rs are both Rust, so the hint is "rust". A lone
    // Markdown file also switches the format.
    const std::vector<Case> cases{
        {"cat a.py b.rs", "a.py", std::nullopt, ChatPresentationDetailFormat::Plaintext},
        {"cat b.rs c.rs", "b.rs", "rust", ChatPresentationDetailFormat::Plaintext},
        {"cat notes.md", "notes.md", "markdown", ChatPresentationDetailFormat::Markdown},
    };
    for (const auto& c : cases) {
        // The call has neither a category nor arguments, so the command text can come from
        // explicit_command alone.
        auto values = call(tool("Bash"));
        values.explicit_command = c.command;
        values.workspace_root = root;
        const auto row = present(values);
        ASSERT_TRUE(row.detail) << c.command;
        EXPECT_EQ(row.detail->title, c.first) << c.command;
        EXPECT_EQ(row.detail->path_label, c.first) << c.command;
        EXPECT_EQ(row.detail->source_path, c.first) << c.command;  // workspace files are named relative to it
        EXPECT_EQ(row.detail->language_hint, c.hint) << c.command;
        EXPECT_EQ(row.detail->format, c.format) << c.command;
        EXPECT_FALSE(row.file_references.empty()) << c.command;
    }
}

TEST(ActivityPresentation, ToolStatusDecidesFailedAndDeclinedForEveryKind) {
    const std::vector<std::optional<ChatTimelineActivityKind>> kinds{
        ChatTimelineActivityKind::ToolCall, ChatTimelineActivityKind::ToolOutput, ChatTimelineActivityKind::Reasoning,
        ChatTimelineActivityKind::Event, ChatTimelineActivityKind::SecondaryEvent, std::nullopt};
    // Error and Declined must win whatever the entry kind is, including a missing kind. The table
    // further down covers the same builder with no status set, where the kind decides.
    for (const auto& kind : kinds) {
        EXPECT_EQ(present(entry(kind, tool("t").status(ChatToolOutputStatus::Error))).status, Status::Failed);
        EXPECT_EQ(present(entry(kind, tool("t").status(ChatToolOutputStatus::Declined))).status, Status::Declined);
    }
    struct Case {
        std::optional<ChatTimelineActivityKind> kind;
        Kind row_kind;
        std::optional<Status> status;
        Mode mode;
    };
    // A missing kind gives a routine Tool row like a call or an output, but with no status, since
    // nothing tells whether the tool is still running.
    const std::vector<Case> cases{
        {ChatTimelineActivityKind::ToolCall, Kind::Tool, Status::InProgress, Mode::Routine},
        {ChatTimelineActivityKind::ToolOutput, Kind::Tool, Status::Completed, Mode::Routine},
        {ChatTimelineActivityKind::Reasoning, Kind::Reasoning, std::nullopt, Mode::Collapsed},
        {ChatTimelineActivityKind::SecondaryEvent, Kind::Event, std::nullopt, Mode::Default},
        {std::nullopt, Kind::Tool, std::nullopt, Mode::Routine},
    };
    for (const auto& c : cases) {
        const auto row = present(entry(c.kind, tool("t")));
        EXPECT_EQ(row.kind, c.row_kind);
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.display.mode, c.mode);
    }
}

// Completed steps come first, then pending ones: plan(2, 3) gives steps 0 and 1 Completed and
// steps 2 to 4 Pending. plan(0, 0) gives a plan that is present but has no steps.
contracts::ChatLivePlan plan(std::size_t completed, std::size_t pending) {
    contracts::ChatLivePlan out;
    for (std::size_t i = 0; i < completed + pending; ++i) {
        out.steps.push_back({"step", i < completed ? contracts::ChatLivePlanStepStatus::Completed
                                                    : contracts::ChatLivePlanStepStatus::Pending});
    }
    return out;
}

TEST(ActivityPresentation, LivePlansCountCompletedSteps) {
    auto values = call(tool("TodoWrite"));
    // The plan takes over a row that would otherwise be an ordinary tool call, which is why the
    // kind is LivePlan and the InProgress status is gone.
    values.live_plan = plan(2, 3);
    auto row = present(values);
    EXPECT_EQ(row.kind, Kind::LivePlan);
    EXPECT_EQ(row.title, "Update plan");
    EXPECT_EQ(row.status, std::nullopt);
    // Two completed out of 2 + 3 = 5 steps in total, not out of the three still pending.
    EXPECT_EQ(row.display.signal, "2 of 5");
    EXPECT_EQ(row.live_plan, values.live_plan);

    // An empty plan is still a plan: the title stays, but the signal is left out so that no "0 of
    // 0" appears.
    values.live_plan = plan(0, 0);
    row = present(values);
    EXPECT_EQ(row.title, "Update plan");
    EXPECT_EQ(row.display.signal, std::nullopt);
}

TEST(ActivityPresentation, TitlesLoseBackticksAndRepeatedSubtitles) {
    struct Case {
        ActivityEntryValues values;
        std::string title;
        std::optional<std::string> subtitle;
        Style style;
    };
    auto named_event = entry(ChatTimelineActivityKind::Event, std::nullopt);
    // The name is trimmed and loses its backticks to become "Compacted context". The summary below
    // differs from it just in case and outer whitespace, so it counts as a repeat and is dropped
    // as subtitle.
    named_event.name = "  Compacted `context` ";
    named_event.fallback_summary = " COMPACTED context\t";
    // Below the workspace root the search directory reads "docs/", and the summary without its
    // backticks reads the same, so title and subtitle collide.
    auto searched = call(tool("Grep").search_directory("/work/proj/docs"));
    searched.fallback_summary = "`docs/`";
    searched.workspace_root = "/work/proj";
    // Same directory as above but a different summary, so the path subtitle survives and keeps its
    // Path style.
    auto kept = call(tool("Grep").search_directory("/work/proj/docs"));
    kept.fallback_summary = "Run `make test`";
    kept.workspace_root = "/work/proj";
    // The entries are copied into the table here, so changes to them have to come before this
    // point.
    const std::vector<Case> cases{
        {named_event, "Compacted context", std::nullopt, Style::Plaintext},
        // The path-style subtitle goes with the repeat, and its style with it.
        {searched, "docs/", std::nullopt, Style::Plaintext},
        {kept, "Run make test", "docs/", Style::Path},
    };
    for (const auto& c : cases) {
        const auto row = present(c.values);
        EXPECT_EQ(row.title, c.title);
        EXPECT_EQ(row.subtitle, c.subtitle) << c.title;
        EXPECT_EQ(row.display.summary_style, c.style) << c.title;
    }
}

TEST(ActivityPresentation, GenericRowsTakeTheirWordsAndDetail) {
    // The name splits at its double underscores: "create_issue" becomes the title "Create issue"
    // and "tracker" the subtitle "Tracker".
    auto values = output(tool("mcp__tracker__create_issue"), "Created issue 7");
    const auto row = present(values);
    EXPECT_EQ(row.title, "Create issue");
    EXPECT_EQ(row.subtitle, "Tracker");
    EXPECT_EQ(row.body, std::nullopt);  // the detail carries the output
    ASSERT_TRUE(row.detail);
    EXPECT_EQ(row.detail->title, "Create issue");
    EXPECT_EQ(row.detail->content, "Created issue 7");
    EXPECT_EQ(row.app_tool, std::nullopt);

    // No tool name: the text is the body unless the entry says it is not plain text.
    auto reasoning = entry(ChatTimelineActivityKind::Reasoning, std::nullopt, "  thinking  ");
    EXPECT_EQ(present(reasoning).body, "thinking");
    // The same entry is reused with one flag changed, so the missing body can be traced to
    // plain_text and nothing else.
    reasoning.plain_text = false;
    EXPECT_EQ(present(reasoning).body, std::nullopt);

    auto web = output(tool("WebSearch").category(ChatToolCategory::WebSearch).subject_text("weather"),
                      "line 1\nline 2\nline 3\nline 4");
    const auto web_row = present(web);
    EXPECT_EQ(web_row.title, "Web search");
    EXPECT_EQ(web_row.subtitle, "weather");
    EXPECT_EQ(web_row.display.mode, Mode::Default);
    EXPECT_EQ(web_row.body, std::nullopt);  // a named tool's words come from its presentation
    // With no tool name the output itself becomes the body, cut to its first three lines:
    // "a\nb\nc\nd" loses the "d".
    EXPECT_EQ(present(output(tool().category(ChatToolCategory::WebSearch).unnamed(), "a\nb\nc\nd")).body, "a\nb\nc");

    // Neither the fallback summary nor the "s" part of the name may turn up as a subtitle for this
    // category.
    auto labelled = call(tool("mcp__s__todo").category(ChatToolCategory::Category1));
    labelled.fallback_summary = "a summary";
    EXPECT_EQ(present(labelled).subtitle, std::nullopt);
}

contracts::CapturedBrowserMarkdown captured_page() {
    return {"# Page", "https://www.docs.test/guide", "Guide", std::nullopt};
}

TEST(ActivityPresentation, BrowserAndNotificationOutputs) {
    auto browser = output(tool("use_user_browser"), "Done");
    browser.browser_capture = captured_page();
    auto row = present(browser);
    EXPECT_EQ(row.app_tool, content::app_tools::AppTool::UseUserBrowser);
    EXPECT_EQ(row.display.mode, Mode::Default);
    EXPECT_EQ(row.display.signal, "Extracted page");
    EXPECT_EQ(row.subtitle, "Guide — docs.test");

    // Replacing the tool leaves browser_capture in place, so the error status by itself must
    // suppress the signal and the page subtitle.
    browser.tool = tool("use_user_browser").status(ChatToolOutputStatus::Error);
    row = present(browser);
    EXPECT_EQ(row.status, Status::Failed);
    EXPECT_EQ(row.display.signal, std::nullopt);
    // Checked as a difference, which leaves open what a failed browser row shows in its place.
    EXPECT_NE(row.subtitle, "Guide — docs.test");

    // The path is lifted out of the "- Screenshot file:" line into source_path. The detail text is
    // then empty and the path is not listed among the file references either.
    auto screenshot = output(tool("use_user_browser"), "Took it\n- Screenshot file: /tmp/shot.png\n");
    row = present(screenshot);
    ASSERT_TRUE(row.detail);
    EXPECT_EQ(row.detail->source_path, "/tmp/shot.png");
    EXPECT_EQ(row.detail->content, "");
    EXPECT_TRUE(row.file_references.empty());

    // The line break, the spaces around the sentence and the extra "queued" line check that the
    // acknowledgement is found without an exact match of the whole output.
    const std::string acknowledged = "\n Mobile notification requested. \nqueued";
    EXPECT_EQ(present(output(tool("send_mobile_notification"), acknowledged)).display.signal, "Sent");
    // The acknowledgement text is unchanged, so this shows that an error status outranks it.
    EXPECT_EQ(present(output(tool("send_mobile_notification").status(ChatToolOutputStatus::Error), acknowledged))
                  .display.signal,
              std::nullopt);
    EXPECT_EQ(present(output(tool("send_mobile_notification"), "Something else")).display.signal, std::nullopt);
}

TEST(ActivityPresentation, SessionMessageResultsThatDidNotGoOut) {
    using contracts::ChatToolExchange;
    using contracts::ChatToolResultNotSaved;
    struct Case {
        ToolBuilder tool;
        std::optional<std::string> text;
        std::string reason;
    };
    // The first field holds the call's arguments. The message text can still be previewed from
    // there although no result was saved.
    const ChatToolExchange not_saved{R"({"message": "Hello there"})", std::nullopt, ChatToolResultNotSaved{}};
    const ChatToolExchange empty{std::nullopt, std::nullopt, std::monostate{}};
    // The failure reason depends on what is at hand: output text that is not JSON is quoted as it
    // stands, an unsaved result has its own sentence, and otherwise the tool status picks the
    // wording. The last row shows that an error needs no exchange record.
    const std::vector<Case> cases{
        {tool("send_session_message"), "not json", "not json"},
        {tool("send_session_message").exchange(not_saved), std::nullopt, "Claude did not save the result of this tool."},
        {tool("send_session_message").exchange(empty).status(ChatToolOutputStatus::Declined), std::nullopt,
         "The tool request was declined."},
        {tool("send_session_message").exchange(empty).status(ChatToolOutputStatus::Error), std::nullopt,
         "Tool failed without error details."},
        {tool("send_session_message").status(ChatToolOutputStatus::Error), std::nullopt,
         "Tool failed without error details."},
    };
    for (const auto& c : cases) {
        const auto row = present(output(c.tool, c.text));
        ASSERT_TRUE(row.message) << c.reason;
        EXPECT_EQ(row.message->delivery, messages::ChatPresentationMessageDelivery::NotSent);
        EXPECT_EQ(row.message->failure_reason, c.reason);
        // This holds for the declined case too: a message that did not go out is Failed, even
        // where the reason says the request was declined.
        EXPECT_EQ(row.status, Status::Failed) << c.reason;
        EXPECT_EQ(row.display.signal, "Not sent");
        // None of these entries names a target session, so the title uses the fallback name.
        EXPECT_EQ(row.title, "Message to Unknown session");
        EXPECT_EQ(row.detail, std::nullopt);
    }
    // The index refers to the not_saved row, so reordering the table would break this check.
    EXPECT_EQ(present(output(cases[1].tool, std::nullopt)).message->preview, "Hello there");
}

TEST(ActivityPresentation, ReadFileFacts) {
    struct Case {
        std::optional<std::uint32_t> start;
        std::optional<std::uint32_t> count;
        std::optional<std::uint32_t> end;
        std::optional<std::string> signal;
    };
    // The end is start + count - 1, so 10 and 5 give 14. A count of 0 is treated as one line. Near
    // the 32-bit limit the end is capped instead of wrapping: 4294967290 with 100 lines stops at
    // 4294967295, and the signal counts the 6 lines left. A count without a start gives neither an
    // end nor a signal.
    const std::vector<Case> cases{
        {10, 5, 14, "Lines 10-14 (5)"},
        {10, 1, 10, "Line 10"},
        {10, 0, 10, "Line 10"},
        {10, std::nullopt, std::nullopt, "Line 10"},
        {4294967290u, 100, 4294967295u, "Lines 4294967290-4294967295 (6)"},
        {std::nullopt, 5, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // line_label() is what lets the range reach the row's signal; the detail gets its line
        // numbers either way.
        auto values = output(tool("Read").action(1).source("/home/tester/src/lib.rs").lines(c.start, c.count).line_label(),
                             "fn main() {}");
        const auto row = present(values);
        ASSERT_TRUE(row.detail);
        EXPECT_EQ(row.detail->content_start_line_number, c.start);
        EXPECT_EQ(row.detail->content_end_line_number, c.end);
        EXPECT_EQ(row.display.signal, c.signal);
        EXPECT_EQ(row.detail->title, "lib.rs");
        // The label shortens the home directory to "~", while source_path keeps the full path.
        EXPECT_EQ(row.detail->path_label, "~/src/lib.rs");
        EXPECT_EQ(row.detail->source_path, "/home/tester/src/lib.rs");
        EXPECT_EQ(row.detail->language_hint, "rust");
        EXPECT_EQ(row.body, std::nullopt);
    }
    // Without the label flag the range stays in the detail only.
    EXPECT_EQ(present(output(tool("Read").source("/w/a.rs").lines(3, 2))).display.signal, std::nullopt);

    // An image attachment is titled by what it is: "image.png" does not become the title and no
    // path label is given.
    const auto pasted = present(output(
        tool("Read").action(1).source("/tmp/p/image.png").attachment(contracts::ChatTimelineAttachmentKind::Image)));
    ASSERT_TRUE(pasted.detail);
    EXPECT_EQ(pasted.detail->title, "Pasted image");
    EXPECT_EQ(pasted.detail->path_label, std::nullopt);

    // The format follows from the file name here, as the entry has no output text.
    const auto markdown = present(output(tool("Read").source("/w/README.md")));
    ASSERT_TRUE(markdown.detail);
    EXPECT_EQ(markdown.detail->format, ChatPresentationDetailFormat::Markdown);
}

TEST(ActivityPresentation, SubagentFailureTitles) {
    using Op = contracts::ChatSubagentOperation;
    // The operation, not the tool name or the "boom" output, chooses the title. An operation
    // missing from this table is not covered by the test.
    const std::vector<std::pair<Op, std::string>> cases{
        {Op::Start, "Could not start subagent"},
        {Op::SendInstructions, "Could not send instructions to subagent"},
        {Op::Resume, "Could not resume subagent"},
        {Op::CheckStatus, "Could not check subagent status"},
        {Op::Close, "Could not close subagent"},
        {Op::Interrupt, "Could not interrupt subagent"},
    };
    for (const auto& [op, title] : cases) {
        const auto row = present(output(tool("Agent").status(ChatToolOutputStatus::Error).subagent_failure(op), "boom"));
        EXPECT_EQ(row.title, title);
        ASSERT_TRUE(row.detail);
        EXPECT_EQ(row.detail->title, title);
        EXPECT_EQ(row.status, Status::Failed);
    }
}

TEST(ActivityPresentation, EveryRowCarriesTheToolRecordFacts) {
    // One builder feeds all three entries below, so a difference between their rows must come from
    // how the row was built.
    const auto facts = tool("Bash").category(ChatToolCategory::Command).duration(1500).unsent(
        contracts::ChatUnsentMark::timed_out(60000));
    auto message = output(facts, "x");
    message.agent_message = message_to_subagent();
    auto command = call(facts, R"({"cmd": "make"})");
    auto generic = output(facts, "done");
    // A row for an agent message, one for a command tool's call and one for a plain output each
    // have to copy the category, duration and unsent mark. A new way of building rows belongs in
    // this list.
    for (const auto& values : {message, command, generic}) {
        const auto row = present(values);
        EXPECT_EQ(row.tool_category, ChatToolCategory::Command);
        EXPECT_EQ(row.duration_ms, 1500);
        EXPECT_EQ(row.unsent_mark, contracts::ChatUnsentMark::timed_out(60000));
    }
    // Without a tool record these facts stay absent and are not filled with defaults such as a
    // zero duration.
    const auto without_tool = present(entry(ChatTimelineActivityKind::Event, std::nullopt));
    EXPECT_EQ(without_tool.tool_category, std::nullopt);
    EXPECT_EQ(without_tool.duration_ms, std::nullopt);
}

TEST(ActivityPresentation, AppToolCallsUseTheirCallPresentation) {
    // The "title" argument becomes the subtitle and "body" the row's body, because the row's own
    // title is fixed for this tool. Unlike the tracker row above, the body is kept here although
    // there is also a detail.
    const auto row = present(call(tool("send_mobile_notification"), R"({"title": "Build done", "body": "All green"})"));
    EXPECT_EQ(row.app_tool, content::app_tools::AppTool::SendMobileNotification);
    EXPECT_EQ(row.display.mode, Mode::Default);
    EXPECT_EQ(row.status, Status::InProgress);
    EXPECT_EQ(row.title, "Mobile notification");
    EXPECT_EQ(row.subtitle, "Build done");
    EXPECT_EQ(row.body, "All green");
    // The detail shows the cleaned arguments under the call's title.
    ASSERT_TRUE(row.detail);
    EXPECT_EQ(row.detail->title, "Mobile notification");
    // A search for one key with its value, so the order and layout of the other arguments may
    // change. The space after the colon does count. The content is printed on failure.
    EXPECT_NE(row.detail->content.find("\"body\": \"All green\""), std::string::npos) << row.detail->content;
}

} // namespace
} // namespace tovalo::chat::presentation::activity::detail
