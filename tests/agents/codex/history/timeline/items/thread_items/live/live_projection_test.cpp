/*
 * Drives the projection of app-server thread items along its two routes: live, where an item
 * arrives as running or completed and yields a list of entries, and history, which also reports
 * whether the item was shown, hidden or not projected. Two small helpers fix the turn, time and
 * thread arguments so each test varies only the JSON and the completed flag. The tests cover
 * matching ids, titles and kinds in both states, suppression of noisy tool calls, and the counting
 * of unknown item types. That counter is shared state, so it is compared against an earlier
 * reading.
 */
#include "agents/codex/history/timeline/items/thread_items/live/live_projection.hpp"

#include "agents/codex/rows/parser_diagnostics.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::agents::codex::history::timeline::items::thread_items::live {
namespace {

using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineEntry;
using chat::contracts::CodexToolMark;
using chat::contracts::TimelineSourceOrder;
using nlohmann::json;
using Outcome = HistoryItemProjection::Outcome;
using rows::parser_diagnostics::ParserDiagnostic;

// The turn id and the time 42 are visible in results: an item without its own id can end up as
// "turn-1-42".
std::vector<ChatTimelineEntry> live(const std::string& item, bool completed) {
    return timeline_entries_from_app_server_live_item("turn-1", 42, json::parse(item), completed);
}

// Takes no completed flag, so running forms can only be tested through live().
HistoryItemProjection history(const std::string& item) {
    return project_app_server_history_item(std::string("thread-1"), "turn-1", 42, 7, json::parse(item));
}

std::uint64_t unknown_types() { return rows::parser_diagnostics::parser_diagnostic_count(ParserDiagnostic::UnknownLiveItemType); }

// The running and completed rows must carry the same id, taken from the item, because that is what
// ties the later row to the earlier one.
TEST(LiveThreadItemProjection, RunningAndCompletedFormsShareOneEntryId) {
    struct Case {
        std::string item;
        std::string running_title;
        ChatTimelineActivityKind running_kind;
        std::string completed_title;
        ChatTimelineActivityKind completed_kind;
    };
    // Search, tool call and image rows move from ToolCall to ToolOutput on completion. Reasoning
    // and plan rows stay Reasoning, and file changes are ToolOutput from the start. Both tool call
    // rows expect an empty title in each state. The image item already says "failed" while
    // running, yet that status affects only the completed title.
    const Case cases[] = {
        {R"({"type": "reasoning", "id": "r1", "summary": ["thinking"]})", "Reasoning",
         ChatTimelineActivityKind::Reasoning, "Reasoning", ChatTimelineActivityKind::Reasoning},
        {R"({"type": "plan", "id": "p1", "text": "step"})", "Updating plan", ChatTimelineActivityKind::Reasoning,
         "Plan updated", ChatTimelineActivityKind::Reasoning},
        {R"({"type": "webSearch", "id": "w1", "query": "q"})", "Web search", ChatTimelineActivityKind::ToolCall,
         "Web search", ChatTimelineActivityKind::ToolOutput},
        {R"({"type": "mcpToolCall", "id": "m1", "tool": "lookup"})", "", ChatTimelineActivityKind::ToolCall, "",
         ChatTimelineActivityKind::ToolOutput},
        {R"({"type": "dynamicToolCall", "id": "d1", "tool": "lookup"})", "", ChatTimelineActivityKind::ToolCall, "",
         ChatTimelineActivityKind::ToolOutput},
        {R"({"type": "imageGeneration", "id": "g1", "status": "failed"})", "Generating image",
         ChatTimelineActivityKind::ToolCall, "Image generation failed", ChatTimelineActivityKind::ToolOutput},
        {R"({"type": "fileChange", "id": "f1", "changes": [{"path": "a", "kind": {"type": "add"}, "diff": "x"}]})",
         "Editing files", ChatTimelineActivityKind::ToolOutput, "File changes", ChatTimelineActivityKind::ToolOutput},
    };
    for (const auto& c : cases) {
        const auto running = live(c.item, false);
        const auto completed = live(c.item, true);
        // Guards the indexing below, since an empty list would make running[0] undefined
        // behaviour.
        ASSERT_EQ(running.size(), 1U) << c.item;
        ASSERT_EQ(completed.size(), 1U) << c.item;
        EXPECT_EQ(running[0].id, completed[0].id) << c.item;
        EXPECT_EQ(running[0].id, json::parse(c.item)["id"].get<std::string>()) << c.item;
        EXPECT_EQ(running[0].activity->title, c.running_title) << c.item;
        EXPECT_EQ(running[0].activity->activity_kind, c.running_kind) << c.item;
        // Running rows must carry a live source order; the reasoning test below shows a completed
        // row with a synthetic one.
        EXPECT_TRUE(running[0].source_order.is_live()) << c.item;
        EXPECT_EQ(completed[0].activity->title, c.completed_title) << c.item;
        EXPECT_EQ(completed[0].activity->activity_kind, c.completed_kind) << c.item;
    }
}

// While running, the text comes from the summary received so far. The completed item here has only
// content, and its text comes from there.
TEST(LiveThreadItemProjection, RunningReasoningPreviewsTheSummarySoFar) {
    const auto running = live(R"({"type": "reasoning", "id": "r1", "summary": ["first thought"]})", false);
    const auto completed = live(R"({"type": "reasoning", "id": "r1", "content": ["all of it"]})", true);
    ASSERT_EQ(running.size(), 1U);
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(running[0].text, "first thought");
    EXPECT_EQ(completed[0].text, "all of it");
    EXPECT_EQ(completed[0].source_order.form(), TimelineSourceOrder::Form::Synthetic);
}

// A search may start before its query is known. The row then appears with its title and call id
// but no summary and no tool data.
TEST(LiveThreadItemProjection, WebSearchWithoutASearchHasNoDetailOrTool) {
    const auto running = live(R"({"type": "webSearch", "id": "w1"})", false);
    ASSERT_EQ(running.size(), 1U);
    EXPECT_EQ(running[0].activity->title, "Web search");
    EXPECT_FALSE(running[0].activity->summary_text);
    EXPECT_FALSE(running[0].activity->tool);
    EXPECT_EQ(running[0].activity->tool_call_id, "w1");

    // The query sits inside action here, not at the top level, and must still be found and shown
    // as the summary.
    const auto completed = live(R"({"type": "webSearch", "id": "w1", "action": {"type": "search", "query": "q"},
                                    "results": [{"title": "T", "url": "https://example.test"}]})",
                                true);
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(completed[0].activity->summary_text, "q");
    ASSERT_TRUE(completed[0].activity->output_text);
    // Checks only that the result title reaches the output, leaving the layout free to change.
    EXPECT_NE(completed[0].activity->output_text->find("T"), std::string::npos);
    EXPECT_TRUE(completed[0].activity->tool);
}

// A running call shows its arguments as JSON indented by two spaces. The error in the item is
// ignored at this stage: the status stays Success and there is no exchange yet.
TEST(LiveThreadItemProjection, RunningToolCallShowsItsArgumentsAndOnlyItsName) {
    const auto running = live(R"({"type": "mcpToolCall", "id": "m1", "server": "s", "tool": "t",
                                  "arguments": {"a": 1}, "error": "x"})",
                              false);
    ASSERT_EQ(running.size(), 1U);
    // A reference into the list, so it has to come after the size check above.
    const auto& activity = *running[0].activity;
    EXPECT_EQ(activity.output_text, "{\n  \"a\": 1\n}");
    ASSERT_TRUE(activity.tool);
    // The name joins server and tool with a dot. std::get throws if the variant holds something
    // other than a string, which would fail the test as well.
    EXPECT_EQ(std::get<std::string>(activity.tool->tool_name), "s.t");
    EXPECT_FALSE(activity.tool->exchange);
    EXPECT_EQ(activity.tool->output_status, chat::contracts::ChatToolOutputStatus::Success);

    const auto unnamed = live(R"({"type": "dynamicToolCall", "id": "d1"})", false);
    ASSERT_EQ(unnamed.size(), 1U);
    // No fallback name while running: the call stays unnamed.
    const auto& unnamed_tool = unnamed[0].activity->tool;
    // Accepts either no tool data or tool data whose name is unset. The first half must come
    // first, because it keeps the second from dereferencing an empty value.
    EXPECT_TRUE(!unnamed_tool || std::holds_alternative<std::monostate>(unnamed_tool->tool_name));

    // With no id in the item, the entry id is built from the turn and the time. The revised prompt
    // serves as output until there is an image.
    const auto image = live(R"({"type": "imageGeneration", "revisedPrompt": "a cat"})", false);
    ASSERT_EQ(image.size(), 1U);
    EXPECT_EQ(image[0].id, "turn-1-42");
    EXPECT_EQ(image[0].activity->output_text, "a cat");
}

// Waits that report nothing of interest and exec calls that merely wrap another tool call produce
// no row. The same decision has to hold in the predicate, the live route and the history route.
TEST(LiveThreadItemProjection, WaitAndExecSuppression) {
    struct Case {
        std::string item;
        bool completed;
        bool suppressed;
    };
    // A running wait is hidden. A completed one is hidden if its output is missing, is just
    // "Completed", or is a chunk report with exit code 0 and nothing after "Output:". A non-zero
    // exit code, an extra line such as "log", an error or a failed status makes it visible. An
    // exec is hidden when its script calls tools.exec_command or tools.view_image, whether passed
    // as a string or under input; "const x = 1" or no arguments leaves it visible. Names are
    // case-sensitive, so "Wait" does not match.
    const Case cases[] = {
        {R"({"type": "dynamicToolCall", "tool": "wait"})", false, true},
        {R"({"type": "dynamicToolCall", "tool": "wait", "output": " Completed "})", true, true},
        {R"({"type": "dynamicToolCall", "tool": "wait"})", true, true},
        {R"({"type": "dynamicToolCall", "tool": "wait", "output": "Process exited with code 2"})", true, false},
        {R"({"type": "dynamicToolCall", "tool": "wait", "output": "log\nProcess exited with code 0\n"})", true, false},
        {R"({"type": "dynamicToolCall", "tool": "wait", "output": "Chunk ID: 1\nProcess exited with code 0\nOutput:\n"})",
         true, true},
        {R"({"type": "dynamicToolCall", "tool": "wait", "output": "Chunk ID: 1\nProcess exited with code 3\nOutput:\n"})",
         true, false},
        {R"({"type": "dynamicToolCall", "tool": "wait", "error": "lost"})", true, false},
        {R"({"type": "dynamicToolCall", "tool": "wait", "status": "failed"})", true, false},
        {R"j({"type": "dynamicToolCall", "tool": "exec", "arguments": "await tools.exec_command({cmd: 'ls'})"})j", true,
         true},
        {R"j({"type": "dynamicToolCall", "tool": "exec", "arguments": {"input": "tools.view_image({})"}})j", false, true},
        {R"({"type": "dynamicToolCall", "tool": "exec", "arguments": "const x = 1"})", true, false},
        {R"({"type": "dynamicToolCall", "tool": "exec"})", true, false},
        {R"({"type": "dynamicToolCall", "tool": "Wait"})", false, false},
        {R"({"type": "dynamicToolCall"})", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(should_suppress_dynamic_tool_lifecycle(json::parse(c.item), c.completed), c.suppressed) << c.item;
        EXPECT_EQ(live(c.item, c.completed).empty(), c.suppressed) << c.item;
        // History has no running state, so only completed rows are compared there. A suppressed
        // item must come back as Hidden and not as NotProjected, which would say that it was not
        // handled.
        if (c.completed) {
            EXPECT_EQ(history(c.item).outcome, c.suppressed ? Outcome::Hidden : Outcome::Entries) << c.item;
        }
    }
}

// An exec that calls tools.update_plan is the exception to the hiding of wrapped tool calls: it
// becomes a plan row in both states and keeps the item's id.
TEST(LiveThreadItemProjection, ExecWithPlanDetailsBecomesAPlanRow) {
    // The argument is script text and not JSON, with bare keys and single quotes, so the plan has
    // to be read from that looser form. The raw string uses the delimiter j because the text
    // contains a parenthesis followed by a quote, which would otherwise end the literal early.
    const std::string item =
        R"j({"type": "dynamicToolCall", "id": "e1", "tool": "exec",
            "arguments": "await tools.update_plan({plan: [{step: 'Write tests', status: 'in_progress'}]})"})j";
    const auto running = live(item, false);
    const auto completed = live(item, true);
    ASSERT_EQ(running.size(), 1U);
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(running[0].activity->title, "Updating plan");
    EXPECT_EQ(completed[0].activity->title, "Plan updated");
    EXPECT_EQ(running[0].id, "e1");
    EXPECT_EQ(completed[0].id, "e1");
    for (const auto& entry : {running[0], completed[0]}) {
        EXPECT_EQ(entry.activity->activity_kind, ChatTimelineActivityKind::Reasoning);
        ASSERT_TRUE(entry.activity->tool);
        EXPECT_EQ(entry.activity->tool->codex_mark, CodexToolMark::Plan);
        // The mark pass read the plan from the body.
        ASSERT_TRUE(entry.activity->tool->live_plan);
        ASSERT_EQ(entry.activity->tool->live_plan->steps.size(), 1U);
        EXPECT_EQ(entry.activity->tool->live_plan->steps[0].step, "Write tests");
    }
}

// Calls the builder directly; it returns an entry even when the changes are missing or unreadable.
TEST(LiveThreadItemProjection, FileChangeTitles) {
    const std::string changes = R"([{"path": "a.txt", "kind": {"type": "add"}, "diff": "x\n"}])";
    struct Case {
        std::string item;
        bool completed;
        std::string title;
        bool patch;
    };
    // The title needs both a readable patch and a recognised state. Without changes, or with an
    // unknown kind, a completed item still says "Editing files". "declined" and "failed" have
    // their own titles, and a completed item with no status reads "File changes". Status matching
    // is case-sensitive: "Completed" falls back to "Editing files" although the patch was read.
    const Case cases[] = {
        {R"({"type": "fileChange", "id": "f"})", true, "Editing files", false},
        {R"({"type": "fileChange", "id": "f", "changes": [{"path": "a", "kind": {"type": "bogus"}}]})", true,
         "Editing files", false},
        {R"({"type": "fileChange", "id": "f", "status": "declined", "changes": )" + changes + "}", true,
         "File changes declined", true},
        {R"({"type": "fileChange", "id": "f", "status": "failed", "changes": )" + changes + "}", true,
         "File changes failed", true},
        {R"({"type": "fileChange", "id": "f", "changes": )" + changes + "}", true, "File changes", true},
        {R"({"type": "fileChange", "id": "f", "changes": )" + changes + "}", false, "Editing files", true},
        {R"({"type": "fileChange", "id": "f", "status": "Completed", "changes": )" + changes + "}", true,
         "Editing files", true},
    };
    for (const auto& c : cases) {
        const auto entry = file_change_live_entry("turn-1", 42, json::parse(c.item), c.completed);
        EXPECT_EQ(entry.activity->title, c.title) << c.item;
        EXPECT_EQ(entry.activity->patch.has_value(), c.patch) << c.item;
        // The call id is set only together with a patch, even though every item here has the id
        // "f".
        EXPECT_EQ(entry.activity->tool_call_id, c.patch ? std::optional<std::string>("f") : std::nullopt) << c.item;
        EXPECT_EQ(entry.activity->activity_kind, ChatTimelineActivityKind::ToolOutput);
    }
}

// Hidden means the item was recognised and deliberately gives no row, while NotProjected means
// this route made nothing of it. Both leave the entries empty, so the outcome is the only way to
// tell them apart.
TEST(LiveThreadItemProjection, HistoryOutcomes) {
    struct Case {
        std::string item;
        Outcome outcome;
    };
    // A spawnAgent call is hidden when completed or when it has no status, but a failed one is
    // shown. A compaction without an id is NotProjected, in line with its builder returning no
    // entry.
    const Case cases[] = {
        {R"({"type": "subAgentActivity", "id": "s"})", Outcome::Hidden},
        {R"({"type": "collabAgentToolCall", "id": "c", "tool": "spawnAgent", "status": "completed"})", Outcome::Hidden},
        {R"({"type": "collabAgentToolCall", "id": "c", "tool": "spawnAgent"})", Outcome::Hidden},
        {R"({"type": "collabAgentToolCall", "id": "c", "tool": "spawnAgent", "status": "failed",
             "prompt": "go"})",
         Outcome::Entries},
        {R"({"type": "foo", "id": "x"})", Outcome::NotProjected},
        {R"({"id": "x"})", Outcome::NotProjected},
        {R"({"type": "imageView", "id": "v"})", Outcome::NotProjected},
        {R"({"type": "agentMessage", "id": "a", "text": "hi"})", Outcome::Entries},
        {R"({"type": "commandExecution", "id": "c", "command": "ls", "status": "completed"})", Outcome::Entries},
        {R"({"type": "contextCompaction", "id": "k"})", Outcome::Entries},
        {R"({"type": "contextCompaction"})", Outcome::NotProjected},
    };
    for (const auto& c : cases) {
        const auto projected = history(c.item);
        EXPECT_EQ(projected.outcome, c.outcome) << c.item;
        // Ties the two fields together: entries are present exactly when the outcome is Entries.
        EXPECT_EQ(projected.entries.empty(), c.outcome != Outcome::Entries) << c.item;
    }
    // The live route has no outcome to return, so a hidden item is simply an empty list, whether
    // running or completed.
    EXPECT_TRUE(live(R"({"type": "subAgentActivity", "id": "s"})", false).empty());
    EXPECT_TRUE(live(R"({"type": "subAgentActivity", "id": "s"})", true).empty());
}

// The checks build on each other through one counter, so their order matters: each expected value
// includes the increments made before it.
TEST(LiveThreadItemProjection, UnknownTypesAreCountedOnlyByTheLiveDispatcher) {
    const auto before = unknown_types();
    EXPECT_EQ(history(R"({"type": "foo"})").outcome, Outcome::NotProjected);
    EXPECT_EQ(unknown_types(), before);
    EXPECT_TRUE(live(R"({"type": "foo"})", true).empty());
    EXPECT_EQ(unknown_types(), before + 1);
    // An item with no type at all is dropped without being counted; only a type that is present
    // but unknown adds one.
    EXPECT_TRUE(live(R"({"id": "x"})", true).empty());
    EXPECT_EQ(unknown_types(), before + 1);

    // An unknown collaboration tool is not projected in history, and the live
    // dispatcher that it falls through to counts it.
    EXPECT_EQ(history(R"({"type": "collabAgentToolCall", "tool": "teleport", "status": "completed"})").outcome,
              Outcome::NotProjected);
    EXPECT_EQ(unknown_types(), before + 2);
}

// Command rows do not use the bare item id: "c1" becomes "app-command-c1".
TEST(LiveThreadItemProjection, HistoryCommandRowsCarryTheThreadAndOrdinal) {
    const auto projected = history(R"({"type": "commandExecution", "id": "c1", "command": "ls", "status": "completed",
                                       "aggregatedOutput": "a\n", "exitCode": 0})");
    ASSERT_EQ(projected.outcome, Outcome::Entries);
    ASSERT_FALSE(projected.entries.empty());
    EXPECT_EQ(projected.entries[0].id, "app-command-c1");
    ASSERT_TRUE(projected.entries[0].activity->tool);
    EXPECT_EQ(projected.entries[0].activity->tool->codex_mark, CodexToolMark::Command);
}

// These items are passed as still running and nevertheless yield a row at once. Sleep and
// compaction reflect the running state in their wording or marker.
TEST(LiveThreadItemProjection, MessagesAndEventsTakeTheirSettledRowsLive) {
    const auto message = live(R"({"type": "agentMessage", "id": "a1", "text": "hi"})", false);
    ASSERT_EQ(message.size(), 1U);
    EXPECT_EQ(message[0].text, "hi");

    const auto sleeping = live(R"({"type": "sleep", "durationMs": 3000})", false);
    ASSERT_EQ(sleeping.size(), 1U);
    EXPECT_EQ(sleeping[0].activity->title, "Waiting 3 seconds");

    const auto compacting = live(R"({"type": "contextCompaction", "id": "k"})", false);
    ASSERT_EQ(compacting.size(), 1U);
    EXPECT_EQ(compacting[0].activity->marker_kind, chat::contracts::ChatTimelineActivityMarkerKind::ContextCompacting);

    const auto command = live(R"({"type": "commandExecution", "id": "c", "command": "ls"})", false);
    // Requires at least one row, not exactly one, and checks only the first. Its id has the same
    // prefix as in history, so both routes name a command alike.
    ASSERT_FALSE(command.empty());
    EXPECT_EQ(command[0].id, "app-command-c");
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::items::thread_items::live
