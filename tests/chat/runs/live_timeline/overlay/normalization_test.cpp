// Normalizing a batch of live rows: filtering, grouping, merging, the run
// status row and the final order.
#include "chat/runs/live_timeline/overlay/normalization.hpp"

#include "chat/runs/live_timeline/reconciliation/merge_rules.hpp"
#include "chat/runs/live_timeline/overlay/live_rows.hpp"
#include "chat/runs/live_timeline/overlay/recording/overlay_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tovalo::chat::runs::live_timeline::overlay::normalization {
namespace {

namespace lr = tovalo::testing::live_rows;
using lr::ChatTimelineBlockOrigin;
using lr::TimelineSourceOrder;
using presentation::models::blocks::ChatPresentationActivityKind;
using presentation::models::blocks::ChatPresentationActivityLifecycle;
using presentation::models::blocks::CommandOutputContractError;
using presentation::models::timeline_blocks::ChatTimelineActivityBlock;
using presentation::models::timeline_blocks::ChatTimelineAgentReplyBlock;
using presentation::models::timeline_blocks::ChatTimelineThinkingBlock;

std::vector<ChatTimelineBlock> one(ChatTimelineBlock row) { return {std::move(row)}; }

TEST(LiveNormalization, EmptyBatchGivesOnlyTheRunStatusRowOfALiveRun) {
    // Without a run there is no status row to add, so an empty batch stays empty.
    EXPECT_TRUE(normalize_live_timeline_blocks({}, std::nullopt).empty());
    auto out = normalize_live_timeline_blocks({}, LiveTimelineRunRef{"run-1", 1000});
    ASSERT_EQ(out.size(), 1u);
    const auto& thinking = lr::as<ChatTimelineThinkingBlock>(out[0]);
    EXPECT_EQ(thinking.id, "thinking-run-1");
    EXPECT_EQ(thinking.run_id, "run-1");
    EXPECT_EQ(thinking.origin, ChatTimelineBlockOrigin::Live);
    EXPECT_EQ(thinking.started_at, 1000);
    EXPECT_EQ(thinking.timestamp, 1000);
    // The live order of the status row is taken from the start time of the run, here 1000.
    EXPECT_EQ(thinking.source_order, TimelineSourceOrder::live(1000));
    EXPECT_EQ(thinking.phase_label, std::nullopt);
    EXPECT_EQ(thinking.latest_activity_at, std::nullopt);
    // A negative start gives the live order 0; later rows push the row after them.
    auto early = normalize_live_timeline_blocks(
        one(ChatTimelineBlock{lr::activity("a", ChatPresentationActivityKind::Event, 4000)}),
        LiveTimelineRunRef{"run-2", -5});
    // The start of -5 is clamped to 0 for the order. The time is instead derived from the other
    // row: 4000 + 1 = 4001, which puts the status row last although its run started long before.
    const auto& status = lr::as<ChatTimelineThinkingBlock>(early.back());
    EXPECT_EQ(status.source_order, TimelineSourceOrder::live(0));
    EXPECT_EQ(status.timestamp, 4001);
}

TEST(LiveNormalization, RowsWithNothingToShowAreDropped) {
    struct Case {
        const char* name;
        ChatTimelineActivityBlock row;
        bool kept;
    };
    // The kind promises an output but the row carries none. That makes it droppable, and the copy
    // below differs just by its contract error, which is enough to keep it.
    auto bare_output = lr::activity("o1", ChatPresentationActivityKind::CommandOutput, 10);
    auto failed_output = bare_output;
    failed_output.activity.command_output_contract_error = CommandOutputContractError::MissingSource;
    auto matching = lr::command_with_output("c1", "ls -la", 10, 1);
    // The output still says "ls -la" while the row now shows "ls", so the output belongs to some
    // other command and the row goes.
    auto differing = matching;
    differing.activity.shell_command = "ls";
    // Same row as the kept one apart from the error. An error keeps a row that has no output, as
    // above, but a row that has both an output and an error is dropped.
    auto flagged = matching;
    flagged.activity.command_output_contract_error = CommandOutputContractError::ShellCommandMismatch;
    const std::vector<Case> cases{
        {"command-output without output or status", bare_output, false},
        {"command-output with an output status", failed_output, true},
        {"output of the shown command", matching, true},
        {"output of another command", differing, false},
        {"output with an output status", flagged, false},
        {"plain event", lr::activity("e1", ChatPresentationActivityKind::Event, 10), true},
    };
    for (const auto& c : cases) {
        // No run is passed, so no status row is added and the size counts the tested row alone.
        auto out = normalize_live_timeline_blocks(one(ChatTimelineBlock{c.row}), std::nullopt);
        EXPECT_EQ(out.size(), c.kept ? 1u : 0u) << c.name;
    }
}

TEST(LiveNormalization, PhaseLabelFollowsTheLatestRecentActivity) {
    struct Case {
        ChatPresentationActivityKind kind;
        const char* label;
    };
    const std::vector<Case> cases{
        {ChatPresentationActivityKind::Command, "Running command"},
        {ChatPresentationActivityKind::CommandOutput, "Running command"},
        {ChatPresentationActivityKind::Patch, "Editing files"},
        {ChatPresentationActivityKind::FileReference, "Reading"},
        {ChatPresentationActivityKind::Reasoning, "Reasoning"},
        {ChatPresentationActivityKind::Event, "Working"},
        {ChatPresentationActivityKind::Tool, "Using tool"},
        {ChatPresentationActivityKind::LivePlan, "Planning"},
    };
    for (const auto& c : cases) {
        auto row = lr::activity("a", c.kind, 5000);
        // A bare command-output row would be filtered out before it could set the label. The error
        // keeps it in the batch without giving it an output.
        if (c.kind == ChatPresentationActivityKind::CommandOutput) {
            row.activity.command_output_contract_error = CommandOutputContractError::MissingSource;
        }
        // Exactly 5000 ms before the start counts.
        auto out = normalize_live_timeline_blocks(one(ChatTimelineBlock{row}), LiveTimelineRunRef{"r", 10000});
        // The status row is last because its time is the run start, 10000, against 5000 for the
        // activity.
        const auto& status = lr::as<ChatTimelineThinkingBlock>(out.back());
        EXPECT_EQ(status.phase_label, c.label);
        EXPECT_EQ(status.latest_activity_at, 5000);
    }
    // One millisecond earlier is too old; the latest of equal timestamps is the earlier row.
    auto old = normalize_live_timeline_blocks(
        one(ChatTimelineBlock{lr::activity("a", ChatPresentationActivityKind::Event, 4999)}),
        LiveTimelineRunRef{"r", 10000});
    // 10000 - 4999 = 5001 ms, just outside the window. The label and the activity time go missing
    // together, although the row itself stays in the output.
    EXPECT_EQ(lr::as<ChatTimelineThinkingBlock>(old.back()).phase_label, std::nullopt);
    EXPECT_EQ(lr::as<ChatTimelineThinkingBlock>(old.back()).latest_activity_at, std::nullopt);
    // Rows a and b tie at 9000 and the first of them supplies the label. Row c comes last in the
    // batch but is older, so the position in the batch decides between equal times and nothing
    // else.
    auto tie = normalize_live_timeline_blocks(
        {ChatTimelineBlock{lr::activity("a", ChatPresentationActivityKind::Reasoning, 9000)},
         ChatTimelineBlock{lr::activity("b", ChatPresentationActivityKind::Tool, 9000)},
         ChatTimelineBlock{lr::activity("c", ChatPresentationActivityKind::Event, 8000)}},
        LiveTimelineRunRef{"r", 10000});
    EXPECT_EQ(lr::as<ChatTimelineThinkingBlock>(tie.back()).phase_label, "Reasoning");
    // An activity at 9000 would ask for 9001, which is below the run start, so the start stands.
    // Compare the 4001 of the run that started at -5.
    EXPECT_EQ(lr::as<ChatTimelineThinkingBlock>(tie.back()).timestamp, 10000);
}

// Two replies with the same item id merge when one is canonical and the other live, whatever their
// runs, or when both are live in one run. Item ids are compared without surrounding blanks, so "
// item-1 " matches "item-1", but a blank id matches nothing, not even another blank one.
TEST(LiveNormalization, AgentRepliesOfOneItemMergeWhenOneIsCanonical) {
    struct Case {
        const char* name;
        ChatTimelineAgentReplyBlock first;
        ChatTimelineAgentReplyBlock second;
        bool merged;
    };
    const auto canonical = ChatTimelineBlockOrigin::Canonical;
    const std::vector<Case> cases{
        {"canonical and live of other runs", lr::reply("r1", "Hello", 10, "item-1", "run-a", canonical),
         lr::reply("r2", "Hello there", 20, "item-1", "run-b"), true},
        {"two live of one run", lr::reply("r1", "Hello", 10, "item-1", "run-a"),
         lr::reply("r2", "Hello there", 20, " item-1 ", "run-a"), true},
        {"two live of different runs", lr::reply("r1", "Hello", 10, "item-1", "run-a"),
         lr::reply("r2", "Hello there", 20, "item-1", "run-b"), false},
        {"two canonical", lr::reply("r1", "Hello", 10, "item-1", "run-a", canonical),
         lr::reply("r2", "Hello there", 20, "item-1", "run-a", canonical), false},
        {"blank item ids", lr::reply("r1", "Hello", 10, " ", "run-a"), lr::reply("r2", "Hello there", 20, " ", "run-a"),
         false},
    };
    for (const auto& c : cases) {
        auto out = normalize_live_timeline_blocks({ChatTimelineBlock{c.first}, ChatTimelineBlock{c.second}},
                                                  std::nullopt);
        // Both outcomes give two rows, because a merge keeps the superseded row next to the merged
        // one. The count therefore proves nothing about merging; the id and order of the second
        // row do.
        ASSERT_EQ(out.size(), 2u) << c.name;
        const auto& head = lr::as<ChatTimelineAgentReplyBlock>(out[0]);
        const auto& last = lr::as<ChatTimelineAgentReplyBlock>(out[1]);
        if (c.merged) {
            // The superseded head stays; the merged row keeps its id, time and order with the longer text.
            EXPECT_EQ(head.text, "Hello") << c.name;
            EXPECT_EQ(last.id, "r1") << c.name;
            EXPECT_EQ(last.text, "Hello there") << c.name;
            EXPECT_EQ(last.timestamp, 10) << c.name;
            // A shared source order marks the two rows as versions of one row. The builder set no
            // order, so the live order checked next was assigned by normalization.
            EXPECT_EQ(last.source_order, head.source_order) << c.name;
            EXPECT_TRUE(last.source_order.is_live()) << c.name;
        } else {
            // Unmerged, the second reply keeps its own id and gets an order of its own.
            EXPECT_EQ(last.id, "r2") << c.name;
            EXPECT_NE(last.source_order, head.source_order) << c.name;
        }
    }
}

TEST(LiveNormalization, CompletedPatchWinsOverALongerDiff) {
    using contracts::ChatPatchStatus;
    auto done = lr::patch("p-done", "call-1", "+a", ChatPatchStatus::Completed, 10);
    // The running patch has the longer diff and the later time, so a merge that went by either of
    // them would pick the wrong one.
    auto running = lr::patch("p-run", "call-1", "+a\n+b\n+c", ChatPatchStatus::InProgress, 20);
    // Both arrival orders are tried, because the result must not depend on which version of the
    // patch is seen first.
    for (bool completed_first : {true, false}) {
        std::vector<ChatTimelineBlock> rows{ChatTimelineBlock{completed_first ? done : running},
                                           ChatTimelineBlock{completed_first ? running : done}};
        auto out = normalize_live_timeline_blocks(rows, std::nullopt);
        ASSERT_EQ(out.size(), 2u);
        // The merged row follows its head and keeps the first row's id and time.
        const auto& merged = lr::as<ChatTimelineActivityBlock>(out[1]);
        const auto& action =
            std::get<presentation::timeline::actions::ChatPresentationPatchAction>(merged.activity.action->value);
        // Identity and content come from different rows. With the running patch first, the merged
        // row is "p-run" at time 20 but carries the completed status and the diff "+a" of
        // "p-done". The time is that of the first row and not the earlier of the two, unlike the
        // merge of a tool call with its output further down.
        EXPECT_EQ(merged.id, completed_first ? "p-done" : "p-run");
        EXPECT_EQ(merged.timestamp, completed_first ? 10 : 20);
        EXPECT_EQ(action.patch_status, ChatPatchStatus::Completed);
        EXPECT_EQ(action.file_change.diff, "+a");
    }
}

TEST(LiveNormalization, AHeadWithoutLiveOrderGetsOneWhenItsDuplicateArrives) {
    auto first = lr::activity("a", ChatPresentationActivityKind::Event, 10);
    // A positioned order is not a live one. The copy below shares both this order and the id, so
    // it is a second version of the same row with a new title.
    first.source_order = TimelineSourceOrder::positioned(false, 7, 0);
    auto second = first;
    second.activity.title = "Updated";
    auto out = normalize_live_timeline_blocks({ChatTimelineBlock{first}, ChatTimelineBlock{second}}, std::nullopt);
    ASSERT_EQ(out.size(), 2u);
    // The head is rewritten as well: it trades its positioned order for a live one, and the merged
    // row takes the same one. Apart from that the head is left alone, as its old title shows.
    EXPECT_TRUE(out[0].source_order().is_live());
    EXPECT_EQ(out[0].source_order(), out[1].source_order());
    EXPECT_EQ(lr::as<ChatTimelineActivityBlock>(out[0]).activity.title, "Activity");
    EXPECT_EQ(lr::as<ChatTimelineActivityBlock>(out[1]).activity.title, "Updated");
    // A row that already has a live order keeps it.
    auto kept = lr::activity("k", ChatPresentationActivityKind::Event, 10);
    // The duplicate-free case: an order that is already live is not replaced by a fresh one.
    kept.source_order = TimelineSourceOrder::live(42);
    EXPECT_EQ(normalize_live_timeline_blocks(one(ChatTimelineBlock{kept}), std::nullopt)[0].source_order(),
              TimelineSourceOrder::live(42));
}

TEST(LiveNormalization, OutputIsSortedStably) {
    std::vector<ChatTimelineBlock> rows;
    for (int i = 0; i < 5; ++i) {
        // The times run 50, 40, 30, 20, 10, so the input is exactly reversed and "a4" has to come
        // out first.
        rows.push_back(ChatTimelineBlock{lr::activity("a" + std::to_string(i), ChatPresentationActivityKind::Event, 50 - 10 * i)});
    }
    auto out = normalize_live_timeline_blocks(rows, std::nullopt);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_TRUE(std::ranges::is_sorted(out, {}, [](const ChatTimelineBlock& r) { return r.timestamp(); }));
    EXPECT_EQ(out.front().id(), "a4");
    // Versions of one row at one time keep their input order: the head before the merged row.
    auto v1 = lr::activity("same", ChatPresentationActivityKind::Event, 5);
    auto v2 = v1;
    v2.activity.title = "Second";
    auto pair = normalize_live_timeline_blocks({ChatTimelineBlock{v1}, ChatTimelineBlock{v2}}, std::nullopt);
    EXPECT_EQ(lr::as<ChatTimelineActivityBlock>(pair[0]).activity.title, "Activity");
    EXPECT_EQ(lr::as<ChatTimelineActivityBlock>(pair[1]).activity.title, "Second");
}

TEST(LiveNormalization, ToolCallAndOutputMergeKeepingTheEarlierTime) {
    auto call = lr::activity("call", ChatPresentationActivityKind::Tool, 300);
    call.activity.title = "Search the web";
    call.activity.tool_call_id = "tool-1";
    call.activity.lifecycle = ChatPresentationActivityLifecycle::Call;
    // The output comes second in the batch but has the earlier time, 200 against 300. Its call id
    // has a leading blank, which must be trimmed for the two rows to match.
    auto output = lr::activity("output", ChatPresentationActivityKind::Tool, 200);
    output.activity.title = "Result";
    output.activity.tool_call_id = " tool-1";
    output.activity.lifecycle = ChatPresentationActivityLifecycle::Output;
    output.activity.body = "found";
    auto out = normalize_live_timeline_blocks({ChatTimelineBlock{call}, ChatTimelineBlock{output}}, std::nullopt);
    ASSERT_EQ(out.size(), 2u);
    // The merged row takes the earlier time, 200, and so can sort ahead of its head, which stays
    // at 300. It is looked up by its lifecycle for that reason and not by position.
    const auto* merged = &lr::as<ChatTimelineActivityBlock>(out[0]);
    if (merged->activity.lifecycle != ChatPresentationActivityLifecycle::Output) merged = &lr::as<ChatTimelineActivityBlock>(out[1]);
    EXPECT_EQ(merged->id, "call");
    EXPECT_EQ(merged->timestamp, 200);
    // The title and the id come from the call and the lifecycle from the output. The title
    // "Result" of the output is given up.
    EXPECT_EQ(merged->activity.title, "Search the web");
    EXPECT_EQ(merged->activity.lifecycle, ChatPresentationActivityLifecycle::Output);
}

TEST(LiveNormalization, NewerCommandOutputIsAdoptedAndItsShellDisplayRefreshed) {
    auto older = lr::command_with_output("cmd-row", "ls -la", 100, 1);
    older.activity.tool_call_id = "tool-c";
    older.activity.lifecycle = ChatPresentationActivityLifecycle::Call;
    // This text serves as a marker. The head keeps it, while the merged row has to lose it because
    // its output was replaced, and the loop below tells the two apart that way.
    older.activity.formatted_shell_command = "stale display";
    // The higher generation comes with the earlier time, 90 against 100, so the newer output has
    // to be recognised by its generation and not by its time.
    auto newer = lr::command_with_output("cmd-row-2", "ls -la", 90, 3);
    newer.activity.tool_call_id = "tool-c";
    newer.activity.lifecycle = ChatPresentationActivityLifecycle::Output;
    newer.activity.command_output_generation = 3;
    auto out = normalize_live_timeline_blocks({ChatTimelineBlock{older}, ChatTimelineBlock{newer}}, std::nullopt);
    ASSERT_EQ(out.size(), 2u);
    const ChatTimelineActivityBlock* merged = nullptr;
    for (const auto& row : out) {
        const auto& a = lr::as<ChatTimelineActivityBlock>(row);
        // The head and the merged row share the id "cmd-row", so the id alone would not be enough
        // to find the merged one.
        if (a.id == "cmd-row" && a.activity.formatted_shell_command != "stale display") merged = &a;
    }
    ASSERT_NE(merged, nullptr);
    // The generation has to move in both places, in the artifact and in the field on the activity,
    // or the row would contradict itself.
    EXPECT_EQ(merged->activity.command_output()->artifact()->generation, 3u);
    EXPECT_EQ(merged->activity.command_output_generation, 3u);
    EXPECT_EQ(merged->activity.lifecycle, ChatPresentationActivityLifecycle::Output);
}

TEST(LiveNormalization, LiveUserEchoesMergeByOperation) {
    presentation::models::timeline_blocks::ChatTimelineUserBlock first;
    first.id = "u1";
    first.origin = ChatTimelineBlockOrigin::Live;
    first.operation_id = "op-1";
    first.timestamp = 10;
    first.text = "hi";
    // The copy keeps the operation id "op-1", which is what joins the two rows although their ids
    // differ.
    auto echo = first;
    echo.id = "u2";
    echo.timestamp = 30;
    echo.run_id = "run-x";
    echo.item_id = " item-9 ";
    echo.text = "hi there";
    auto out = normalize_live_timeline_blocks({ChatTimelineBlock{first}, ChatTimelineBlock{echo}}, std::nullopt);
    ASSERT_EQ(out.size(), 2u);
    const auto& merged = lr::as<presentation::models::timeline_blocks::ChatTimelineUserBlock>(out[1]);
    EXPECT_EQ(merged.id, "u1");
    EXPECT_EQ(merged.text, "hi there");
    EXPECT_EQ(merged.timestamp, 10);
    // The run of the echo is not taken over: the first row had none and the merged row stays
    // without one. The item id is taken over, with its blanks trimmed.
    EXPECT_EQ(merged.run_id, std::nullopt);
    EXPECT_EQ(merged.item_id, "item-9");
    EXPECT_EQ(merged.operation_id, "op-1");
}

// Uses the database fixture because looking up a run reads the run registry and the watched
// threads of the application handle. The tests above need neither.
class LiveNormalizationForRun : public tovalo::testing::OverlayTest {};

TEST_F(LiveNormalizationForRun, RunReferenceFromTheActiveRunOrAWatchedThread) {
    auto run = begin_run();
    // The batch is empty, so the output holds the status row or nothing. An empty result thus
    // means that no run reference was found, and otherwise the start time tells which source
    // supplied it.
    auto status_of = [&](std::string_view run_id, std::optional<std::string_view> thread) -> std::optional<std::int64_t> {
        auto out = normalize_live_timeline_blocks_for_run(*app, session, run_id, thread, {});
        if (out.empty()) return std::nullopt;
        return lr::as<ChatTimelineThinkingBlock>(out.back()).started_at;
    };
    EXPECT_EQ(status_of(run, std::nullopt), registry::snapshot_active_chat_run(session)->started_at);
    EXPECT_EQ(status_of("run-other", std::nullopt), std::nullopt);
    {
        // The scripted object reads these fields under the same mutex, so the test takes it before
        // changing them.
        std::lock_guard lock(watched->mutex);
        watched->active_thread = "child-1";
        watched->active_started = 777;
    }
    // The scripted lookup compares thread ids exactly, so " child-1 " can match when the blanks
    // are trimmed before the call.
    EXPECT_EQ(status_of("child-1", std::string_view(" child-1 ")), 777);
    // Without a thread the watched threads give no answer, even for a run id they know.
    EXPECT_EQ(status_of("child-1", std::nullopt), std::nullopt);
    EXPECT_EQ(status_of("child-2", std::string_view("child-2")), std::nullopt);
}

} // namespace
} // namespace tovalo::chat::runs::live_timeline::overlay::normalization
