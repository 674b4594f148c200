/*
 * Checks how saved subagents and workflows are combined with the state of a running turn to give
 * each one a status. The tests fill a FleetContext with the current time, live entries, ended
 * agents and the end of the last run, then pass it with saved records to the status functions or
 * to fleet, which joins both sources into one list. The remaining tests cover what is derived from
 * such data: the order of the list, the agents that have ended, the links from tool uses and the
 * parent of each subagent. Times are plain numbers of milliseconds, so no clock is involved.
 */
#include "agents/claude/subagents/fleet.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::claude::subagents {
namespace {

using S = AgentThreadStatus;

// Far larger than the 600 000 ms activity window, so the times subtracted from it below stay
// positive.
constexpr std::int64_t kNow = 10'000'000;

// Sets nothing but the id, so a test shows exactly the fields its result depends on.
Subagent agent(std::string id) {
    Subagent s;
    s.agent_id = std::move(id);
    return s;
}

// The rules are tried in order: the saved outcome, the ended map, a running workflow, and last the
// time of the latest activity. An agent that matches none of them is Interrupted.
TEST(ClaudeSubagentStatus, TheFirstRuleThatApplies) {
    struct Case {
        const char* what;
        Subagent subagent;
        std::optional<std::int64_t> last_run_ended_at;
        S status;
    };
    // Builds agent "a" with one change applied, which keeps each case to a single expression.
    auto with = [](auto change) {
        Subagent s = agent("a");
        change(s);
        return s;
    };
    // The window is open at its far end: activity at 9 400 001 is 599 999 ms old and still
    // Running, at 9 400 000 it is Interrupted. A run that ended at or after the activity also
    // interrupts: with activity at 9 999 990, an end at 9 999 990 does so and one at 9 999 989
    // does not. For INT64_MIN the age does not fit in 64 signed bits, so a plain subtraction would
    // overflow.
    const Case cases[] = {
        {"completed", with([](Subagent& s) { s.outcome = Outcome::Completed; }), std::nullopt, S::Completed},
        {"failed", with([](Subagent& s) { s.outcome = Outcome::Failed; }), std::nullopt, S::Errored},
        {"stopped", with([](Subagent& s) { s.outcome = Outcome::Stopped; }), std::nullopt, S::Interrupted},
        {"ended inside a live workflow", agent("ended"), std::nullopt, S::Errored},
        {"an outcome wins over the ended map",
         [] {
             // This id is in the ended map as Errored, so Completed can only come from the
             // outcome.
             Subagent s = agent("ended");
             s.outcome = Outcome::Completed;
             return s;
         }(),
         std::nullopt, S::Completed},
        {"in a running live workflow", with([](Subagent& s) { s.run_id = "wf-run"; }), std::nullopt, S::Running},
        {"a finished workflow run does not count", with([](Subagent& s) { s.run_id = "old-run"; }), std::nullopt,
         S::Interrupted},
        {"active 599 999 ms ago", with([](Subagent& s) { s.last_activity = kNow - 599'999; }), std::nullopt, S::Running},
        {"active 600 000 ms ago", with([](Subagent& s) { s.last_activity = kNow - 600'000; }), std::nullopt,
         S::Interrupted},
        {"a run ended after the activity", with([](Subagent& s) { s.last_activity = kNow - 10; }), kNow - 5,
         S::Interrupted},
        {"a run ended at the activity", with([](Subagent& s) { s.last_activity = kNow - 10; }), kNow - 10,
         S::Interrupted},
        {"a run ended before the activity", with([](Subagent& s) { s.last_activity = kNow - 10; }), kNow - 11,
         S::Running},
        {"activity in the future", with([](Subagent& s) { s.last_activity = INT64_MAX; }), std::nullopt, S::Running},
        {"activity long ago", with([](Subagent& s) { s.last_activity = INT64_MIN; }), std::nullopt, S::Interrupted},
        {"no activity at all", agent("a"), std::nullopt, S::Interrupted},
    };
    for (const auto& c : cases) {
        // The context is the same for all cases except for the end of the last run. It holds
        // wf-run but not old-run, which is what makes the second workflow case a finished one.
        FleetContext context;
        context.now = kNow;
        context.ended_agents = {{"ended", S::Errored}};
        context.running_workflow_run_ids = {"wf-run"};
        context.last_run_ended_at = c.last_run_ended_at;
        const auto [subagent, status] = subagent_status(c.subagent, context);
        EXPECT_EQ(status, c.status) << c.what;
        // Working out a status must not alter the saved record.
        EXPECT_EQ(subagent, c.subagent) << c.what;
    }
}

TEST(ClaudeSubagentStatus, AFailedSubagentStillLiveIsListedOnceWithItsLiveStatus) {
    Subagent failed = agent("a");
    failed.outcome = Outcome::Failed;
    failed.started_at = 5;
    FleetContext context;
    context.now = kNow;
    // Agent "a" is both saved and live, "b" is live only. The live "a" has no start time, so the 5
    // expected below must come from the saved record.
    context.live_subagents = {{"a", LiveSubagent{.agent_id = "a", .status = S::Running}},
                              {"b", LiveSubagent{.agent_id = "b", .status = S::PendingInit, .started_at = 10, .last_activity = 10}}};
    const Fleet out = fleet({failed}, {}, context);
    ASSERT_EQ(out.subagents.size(), 2u);
    // The saved record is kept whole, with its Failed outcome, but the live status replaces the
    // Errored that the outcome alone would give. It comes before "b" because 5 is earlier than 10.
    EXPECT_EQ(out.subagents[0], (SubagentStatus{failed, S::Running}));
    Subagent live_b = agent("b");
    live_b.started_at = 10;
    live_b.last_activity = 10;
    EXPECT_EQ(out.subagents[1], (SubagentStatus{live_b, S::PendingInit}));
}

TEST(ClaudeWorkflowStatus, LiveMatchOutcomeOrTheSubagentsActivity) {
    FleetContext context;
    context.now = kNow;
    context.live_workflows = {{"tool-1", LiveWorkflow{"tool-1", "Live name", "Live description", {}, S::Running}}};

    Workflow live;
    live.run_id = "r1";
    live.tool_use_id = "tool-1";
    // The saved workflow has neither name nor summary, so both are filled from the live one, whose
    // description becomes the summary.
    auto [named, status] = workflow_status(live, context, {});
    EXPECT_EQ(status, S::Running);
    EXPECT_EQ(named.name, "Live name");
    EXPECT_EQ(named.summary, "Live description");

    // Now the saved name stays and only the missing summary is filled. The outcome also beats the
    // live status, although the live entry still says Running. This is the reverse of a failed
    // subagent in fleet.
    live.name = "Saved";
    live.outcome = Outcome::Stopped;
    auto [kept, stopped] = workflow_status(live, context, {});
    EXPECT_EQ(stopped, S::Interrupted);
    EXPECT_EQ(kept.name, "Saved");
    EXPECT_EQ(kept.summary, "Live description");

    // No live workflow has tool-2 and there is no outcome yet, so the status has to come from the
    // subagents whose run id is r2.
    Workflow saved;
    saved.run_id = "r2";
    saved.tool_use_id = "tool-2";
    Subagent recent = agent("x");
    recent.run_id = "r2";
    recent.last_activity = kNow - 100;
    Subagent older = agent("y");
    older.run_id = "r2";
    older.last_activity = kNow - 700'000;
    Subagent other_run = agent("z");
    other_run.run_id = "r3";
    other_run.last_activity = kNow;
    // One recent member is enough: x was active 100 ms ago, y 700 000 ms ago. Passing y first
    // shows that the first match does not decide.
    EXPECT_EQ(workflow_status(saved, context, {older, recent, other_run}).second, S::Running);
    // Without x only the stale y is left. Agent z was active at this very moment but belongs to
    // r3, and "w" in the next check has no run id at all.
    EXPECT_EQ(workflow_status(saved, context, {older, other_run}).second, S::Interrupted);
    EXPECT_EQ(workflow_status(saved, context, {other_run, agent("w")}).second, S::Interrupted);
    saved.outcome = Outcome::Failed;
    EXPECT_EQ(workflow_status(saved, context, {recent}).second, S::Errored);
    saved.outcome.reset();
    // The run ended at 9 999 950, after x's activity at 9 999 900, so that activity no longer
    // counts, as for a single subagent.
    context.last_run_ended_at = kNow - 50;
    EXPECT_EQ(workflow_status(saved, context, {recent}).second, S::Interrupted);
}

TEST(ClaudeFleet, OrderedByStartTimeThoseWithoutLast) {
    std::vector<SubagentStatus> pairs;
    for (auto [id, started] : std::initializer_list<std::pair<const char*, std::optional<std::int64_t>>>{
             {"a", 30}, {"b", std::nullopt}, {"c", 10}, {"d", std::nullopt}, {"e", 10}}) {
        Subagent s = agent(id);
        s.started_at = started;
        pairs.emplace_back(s, S::Running);
    }
    // Sorts in place and must be stable: c and e both start at 10 and keep their input order, a
    // follows with 30, then b and d, which have no start time, in input order.
    order_fleet(pairs);
    std::string order;
    for (const auto& pair : pairs) order += pair.first.agent_id;
    EXPECT_EQ(order, "ceabd");
}

TEST(ClaudeFleet, EndedAgentsAreThoseWithAFinalStatus) {
    // Two agents have no final status, one Started by default and one in Progress with counts.
    // Both must be left out, while the ended ones of both workflows land in one map. The workflows
    // themselves are still Running, which does not matter.
    WorkflowAgent started;
    WorkflowAgent progressing{WorkflowAgent::State::Progress, std::pair<std::uint64_t, std::uint64_t>{40, 2}, std::nullopt};
    WorkflowAgent failed{WorkflowAgent::State::Ended, std::nullopt, S::Errored};
    WorkflowAgent done{WorkflowAgent::State::Ended, std::nullopt, S::Completed};
    const std::map<std::string, LiveWorkflow> live = {
        {"t1", LiveWorkflow{std::nullopt, "one", std::nullopt, {{"a", started}, {"b", progressing}, {"c", failed}}, S::Running}},
        {"t2", LiveWorkflow{std::nullopt, "two", std::nullopt, {{"d", done}}, S::Running}},
    };
    EXPECT_EQ(ended_agents(live), (std::map<std::string, S>{{"c", S::Errored}, {"d", S::Completed}}));
}

TEST(ClaudeFleet, LinksAndParents) {
    Subagent first = agent("a");
    first.tool_use_id = "tool-1";
    first.description = "Look around";
    Subagent shared = agent("b");
    shared.tool_use_id = "tool-2";
    shared.parent_agent_id = "a";
    Subagent unlinked = agent("c");
    Workflow workflow;
    workflow.run_id = "r";
    workflow.tool_use_id = "tool-2";
    Workflow unlinked_workflow;
    unlinked_workflow.run_id = "r2";
    const std::vector<SubagentStatus> subagents = {{first, S::Running}, {shared, S::Running}, {unlinked, S::Running}};
    // Subagent b and the workflow share tool-2, and the workflow's link wins. Agent c and the
    // workflow r2 have no tool use, so nothing can link to them and they get no entry.
    const auto map = links(Fleet{subagents, {{workflow, S::Running}, {unlinked_workflow, S::Running}}});
    EXPECT_EQ(map, (std::unordered_map<std::string, SubagentLink>{
                       {"tool-1", SubagentLink{SubagentLink::Subagent{"a", "Look around"}}},
                       {"tool-2", SubagentLink{SubagentLink::Workflow{}}}}));
    // Unlike the links, this map has an entry for each subagent, with an empty parent for those
    // that name none.
    EXPECT_EQ(parent_map(subagents), (std::map<std::string, std::optional<std::string>>{
                                     {"a", std::nullopt}, {"b", "a"}, {"c", std::nullopt}}));
}

} // namespace
} // namespace tovalo::agents::claude::subagents
