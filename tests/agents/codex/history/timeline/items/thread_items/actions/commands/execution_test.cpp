/*
 * Checks how one command execution item becomes timeline rows: a command row, then an output row
 * if the finished command has something to show. The output can come from a protocol source, a
 * stored artifact or the printed text, and the tests fix which of them wins. Whether the item is
 * completed and whether a thread id is given both change the result. Commands that are really plan
 * updates leave this path and give a single plan row instead.
 */
#include "agents/codex/history/timeline/items/thread_items/actions/commands/execution.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::commands::execution {
namespace {

using chat::contracts::ChatTimelineActivityKind;
using chat::contracts::ChatTimelineCommandOutput;
using chat::contracts::ChatTimelineEntry;
using chat::contracts::CodexToolMark;
using chat::contracts::CommandOutputArtifactDescriptor;
using chat::contracts::ProtocolCommandOutputDescriptor;
using nlohmann::json;

// Stands for a live item: no thread id, and timestamp 100, from which the expected row times below
// follow.
std::vector<ChatTimelineEntry> live(const json& item, bool completed = true) {
    return command_execution_entries(std::nullopt, "turn-1", 100, 0, item, completed);
}

// The shell wrapper is stripped, so "/bin/bash -lc 'ls -la'" is shown as "ls -la" in the summary,
// the shell command and the JSON arguments alike. The item carries durationMs 42, but since it is
// passed as running the duration must stay unset.
TEST(CommandExecutionEntries, CommandRow) {
    const auto entries =
        live(json::parse(R"({"id":"c1","command":"/bin/bash -lc 'ls -la'","cwd":"/work","durationMs":42})"), false);
    ASSERT_EQ(entries.size(), 1U);
    const auto& entry = entries[0];
    EXPECT_EQ(entry.id, "app-command-c1");
    EXPECT_EQ(entry.timestamp, 100);
    const auto& activity = *entry.activity;
    EXPECT_EQ(activity.activity_kind, ChatTimelineActivityKind::ToolCall);
    EXPECT_EQ(activity.title, "Command");
    EXPECT_EQ(activity.summary_text, "ls -la");
    EXPECT_EQ(activity.output_text, R"({"cmd":"ls -la","cwd":"/work"})");
    EXPECT_EQ(activity.tool_call_id, "c1");
    EXPECT_EQ(activity.shell_command, "ls -la");
    ASSERT_TRUE(activity.tool);
    EXPECT_EQ(activity.tool->codex_mark, CodexToolMark::Command);
    EXPECT_EQ(activity.tool->duration_ms, std::nullopt);  // running: no duration
    EXPECT_FALSE(activity.command_output);
}

// The fallback text "Command" also goes into the JSON arguments. With no cwd in the item, the
// "cwd" key is left out rather than written as null.
TEST(CommandExecutionEntries, MissingOrBlankCommandShowsAsCommand) {
    for (const char* item : {R"({"id":"c"})", R"({"id":"c","command":"   "})"}) {
        const auto entries = live(json::parse(item), false);
        ASSERT_EQ(entries.size(), 1U) << item;
        EXPECT_EQ(entries[0].activity->output_text, R"({"cmd":"Command"})") << item;
    }
}

TEST(CommandExecutionEntries, DurationsOnlyAsNonNegativeIntegersOfACompletedItem) {
    // Each first value is pasted into the JSON as raw text, so "\"7\"" becomes a JSON string and
    // 1.5 a floating-point number. Neither is converted: 1.5 gives no duration rather than 1. Zero
    // is a real duration and must not be taken for a missing one.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"42", 42}, {"0", 0}, {"1.5", std::nullopt}, {"-3", std::nullopt}, {"\"7\"", std::nullopt},
    };
    for (const auto& [duration, expected] : cases) {
        const auto entries = live(json::parse(R"({"id":"c","command":"ls","exitCode":0,"durationMs":)" + duration + "}"));
        ASSERT_FALSE(entries.empty()) << duration;
        EXPECT_EQ(entries[0].activity->tool->duration_ms, expected) << duration;
    }
}

TEST(CommandExecutionEntries, OutputRowFromPrintedText) {
    // body is the expected output_text and detail the expected summary_text; a missing body means
    // that no output row is expected at all.
    struct Case {
        std::string item;
        std::optional<std::string> body;
        std::optional<std::string> detail;
    };
    const Case cases[] = {
        {R"({"exitCode":0})", std::nullopt, std::nullopt},
        {R"({"exitCode":0,"aggregatedOutput":" \n "})", std::nullopt, std::nullopt},
        {R"({})", std::nullopt, std::nullopt},
        {R"({"exitCode":2})", "Process exited with code 2", "Process exited with code 2"},
        {R"({"exitCode":-9,"aggregatedOutput":""})", "Process exited with code -9", "Process exited with code -9"},
        {R"({"exitCode":1,"aggregatedOutput":"  oops\n"})", "Process exited with code 1\n\noops",
         "Process exited with code 1\noops"},
        {R"({"exitCode":0,"aggregatedOutput":"  a\nb\n"})", "  a\nb\n", "a\nb"},
        {R"({"aggregatedOutput":"x\u001b[31m y"})", "x y", "x y"},
        // An exit code that is no 64-bit integer counts as none.
        {R"({"exitCode":1.5,"aggregatedOutput":"out"})", "out", "out"},
        {R"({"exitCode":99999999999999999999})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        json item = json::parse(c.item);
        // Id and command are added here so that each case lists only the fields that decide its
        // outcome.
        item["id"] = "c";
        item["command"] = "ls";
        const auto entries = live(item);
        ASSERT_EQ(entries.size(), c.body ? 2U : 1U) << c.item;
        if (!c.body) continue;
        const auto& output = entries[1];
        EXPECT_EQ(output.id, "app-command-c-output");
        // One more than the command row's 100, which keeps the output later than its command.
        EXPECT_EQ(output.timestamp, 101);
        EXPECT_EQ(output.activity->activity_kind, ChatTimelineActivityKind::ToolOutput);
        EXPECT_EQ(output.activity->title, "Command");
        EXPECT_EQ(output.activity->output_text, c.body) << c.item;
        EXPECT_EQ(output.activity->summary_text, c.detail) << c.item;
        EXPECT_EQ(output.activity->tool_call_id, "c");
        EXPECT_EQ(output.activity->shell_command, "ls");
        // Both rows carry equal tool data, so either one can be read for the mark or the duration.
        EXPECT_EQ(output.activity->tool, entries[0].activity->tool);
        EXPECT_FALSE(output.activity->command_output);
    }
}

// With a thread id and a complete outputSource, the output row holds a reference to the output
// instead of the text, and the printed "ignored" is not used.
TEST(CommandExecutionEntries, ProtocolOutputInHistory) {
    const json item = json::parse(R"({"id":"c9","command":"ls","exitCode":0,"aggregatedOutput":"ignored",
        "outputSource":{"availableBytes":4096,"capturedComplete":true}})");
    // The blanks around the thread id are trimmed before it enters the descriptor. The argument 12
    // ends up there too, between the item id and the 4096 available bytes.
    const auto entries = command_execution_entries(std::string(" thread-1 "), "turn-7", 50, 12, item, true);
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_FALSE(entries[0].activity->command_output);
    const auto& output = *entries[1].activity;
    EXPECT_EQ(output.output_text, "Command output available. Open to view.");
    EXPECT_EQ(output.summary_text, "Command output available. Open to view.");
    const ChatTimelineCommandOutput expected{ChatTimelineCommandOutput::Protocol{
        0, "c9", "ls", ProtocolCommandOutputDescriptor{"thread-1", "turn-7", "c9", 12, 4096, true}}};
    EXPECT_EQ(output.command_output, expected);

    // Live (no thread id) the same item falls back to its printed text.
    const auto live_entries = live(item);
    ASSERT_EQ(live_entries.size(), 2U);
    EXPECT_EQ(live_entries[1].activity->output_text, "ignored");
    EXPECT_FALSE(live_entries[1].activity->command_output);
}

// Walks down the order of sources: protocol source, stored artifact, printed text. A source that
// is malformed or cannot be used is passed over, and the next one is tried.
TEST(CommandExecutionEntries, OutputRecordsInPrecedence) {
    const std::string descriptor =
        R"({"runId":"r","commandId":"c","byteLength":10,"generation":1,"complete":true,"sourceIncomplete":false})";
    const CommandOutputArtifactDescriptor artifact{"r", "c", 10, 1, true, false};
    // record is the command_output expected on the last row. A missing output_text means that the
    // command row stands alone.
    struct Case {
        std::string extra;
        std::optional<std::string> thread;
        std::optional<ChatTimelineCommandOutput> record;
        std::optional<std::string> output_text;
    };
    // In the second case -1 available bytes rule out the protocol source, so the descriptor is
    // used. In the third the source is well formed, but a blank thread id counts as none. A
    // storage failure gives an artifact without descriptor and no output row, even though
    // "printed" is there. The last descriptor lacks most of its fields, so the printed text is
    // shown after all.
    const Case cases[] = {
        // A protocol source without "capturedComplete" is no source.
        {R"("outputSource":{"availableBytes":5},"outputStorageFailed":true)", "t",
         ChatTimelineCommandOutput{ChatTimelineCommandOutput::Artifact{3, "c", "ls", std::nullopt, true}},
         std::nullopt},
        {R"("outputSource":{"availableBytes":-1,"capturedComplete":true},"outputDescriptor":)" + descriptor, "t",
         ChatTimelineCommandOutput{ChatTimelineCommandOutput::Artifact{3, "c", "ls", artifact, false}},
         "Process exited with code 3. Open output to view."},
        {R"("outputSource":{"availableBytes":5,"capturedComplete":false},"outputStorageFailed":true)", "  ",
         ChatTimelineCommandOutput{ChatTimelineCommandOutput::Artifact{3, "c", "ls", std::nullopt, true}},
         std::nullopt},
        {R"("outputStorageFailed":false,"outputDescriptor":)" + descriptor, std::nullopt,
         ChatTimelineCommandOutput{ChatTimelineCommandOutput::Artifact{3, "c", "ls", artifact, false}},
         "Process exited with code 3. Open output to view."},
        {R"("outputDescriptor":{"runId":"r"})", std::nullopt, std::nullopt, "Process exited with code 3\n\nprinted"},
    };
    for (const auto& c : cases) {
        const json item =
            json::parse(R"({"id":"c","command":"ls","exitCode":3,"aggregatedOutput":"printed",)" + c.extra + "}");
        const auto entries = command_execution_entries(c.thread, "turn", 5, 1, item, true);
        ASSERT_EQ(entries.size(), c.output_text ? 2U : 1U) << c.extra;
        // The last row is the output row if there is one, otherwise the command row. The record
        // belongs on that row only, as the check on entries[0] below confirms.
        const auto& carrier = *entries.back().activity;
        EXPECT_EQ(carrier.command_output, c.record) << c.extra;
        if (c.output_text) EXPECT_EQ(carrier.output_text, c.output_text) << c.extra;
        if (c.output_text) EXPECT_FALSE(entries[0].activity->command_output) << c.extra;
    }
}

// Text printed so far is not shown while the command runs, but a storage failure is already
// reported on the command row. Its exit code is unset because the item has none yet.
TEST(CommandExecutionEntries, RunningCommandsCarryTheirRecordButNoOutputRow) {
    const json item = json::parse(R"({"id":"c","command":"ls","aggregatedOutput":"early","outputStorageFailed":true})");
    const auto entries = live(item, false);
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].activity->activity_kind, ChatTimelineActivityKind::ToolCall);
    EXPECT_EQ(entries[0].activity->command_output,
              (ChatTimelineCommandOutput{ChatTimelineCommandOutput::Artifact{std::nullopt, "c", "ls", std::nullopt, true}}));
}

// Without an item id, turn id and timestamp are joined, so "t1" and 9 give "t1-9". That value
// serves as the tool call id too, which keeps both rows tied together.
TEST(CommandExecutionEntries, IdsWithoutAnItemId) {
    const auto entries = command_execution_entries(std::nullopt, "t1", 9, 0,
                                                   json::parse(R"({"command":"ls","exitCode":2})"), true);
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].id, "app-command-t1-9");
    EXPECT_EQ(entries[0].activity->tool_call_id, "t1-9");
    EXPECT_EQ(entries[1].id, "app-command-t1-9-output");
    EXPECT_EQ(entries[1].timestamp, 10);

    // The output row normally gets the timestamp plus one. At the largest 64-bit value that sum
    // would overflow, which is undefined behavior for signed integers, so the time has to stay at
    // the maximum.
    const auto last = command_execution_entries(std::nullopt, "t", std::numeric_limits<std::int64_t>::max(), 0,
                                                json::parse(R"({"id":"c","exitCode":2})"), true);
    ASSERT_EQ(last.size(), 2U);
    EXPECT_EQ(last[1].timestamp, std::numeric_limits<std::int64_t>::max());
}

// The plan row replaces the command row, whether running or completed. Its id is the plain item id
// without the "app-command-" prefix, and exit code 2 adds no output row here, unlike for an
// ordinary command.
TEST(CommandExecutionEntries, PlanUpdateCommandsGiveOnlyThePlanRow) {
    for (const bool completed : {false, true}) {
        const json item = {{"id", "p1"},
                           {"command", "tools.update_plan({plan: [{step: 'Ship', status: 'pending'}]})"},
                           {"exitCode", 2}};
        const auto entries = live(item, completed);
        ASSERT_EQ(entries.size(), 1U);
        const auto& entry = entries[0];
        EXPECT_EQ(entry.id, "p1");
        EXPECT_EQ(entry.activity->title, "Plan updated");
        EXPECT_EQ(entry.activity->activity_kind, ChatTimelineActivityKind::Reasoning);
        EXPECT_EQ(entry.activity->output_text, R"({"explanation":"","plan":[{"status":"pending","step":"Ship"}]})");
        EXPECT_FALSE(entry.activity->summary_text);
        ASSERT_TRUE(entry.activity->tool);
        EXPECT_EQ(entry.activity->tool->codex_mark, CodexToolMark::Plan);
    }
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::commands::execution
