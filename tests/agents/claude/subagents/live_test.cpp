// The live subagents and workflows of a running turn, driven by the host's
// task messages, and the registry other tasks read them from.
#include "agents/claude/subagents/live.hpp"

#include "agents/claude/permissions/saved_name.hpp"
#include "platform/async/clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace tovalo::agents::claude::subagents::live {
namespace {

using json = nlohmann::json;
using S = AgentThreadStatus;

// Runs publish their state under a session id, and snapshot and ended_at read it from there
// without the run object. Clearing it on both sides lets the tests reuse the ids s1 and s2.
class ClaudeLiveSubagents : public ::testing::Test {
protected:
    void SetUp() override { reset_for_tests(); }
    void TearDown() override { reset_for_tests(); }

    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
};

// Builds a task message of the host. Fields in extra are merged last, so they replace a field of
// the same name.
json task(std::string subtype, std::string task_id, json extra = json::object()) {
    json message = {{"type", "system"}, {"subtype", std::move(subtype)}, {"task_id", std::move(task_id)}};
    message.update(extra);
    return message;
}

// Without a tool use id the field is left out entirely instead of being set to null.
json agent_started(std::string task_id, std::optional<std::string> tool_use_id, json extra = json::object()) {
    json fields = {{"task_type", "local_agent"}};
    if (tool_use_id) fields["tool_use_id"] = *tool_use_id;
    fields.update(extra);
    return task("task_started", std::move(task_id), fields);
}

// The spaces around the name are there on purpose: the live workflow is expected to hold it
// trimmed, as "Review".
json workflow_started(std::string task_id, std::string tool_use_id) {
    return task("task_started", std::move(task_id),
                {{"task_type", "local_workflow"}, {"tool_use_id", tool_use_id}, {"workflow_name", " Review "}});
}

json workflow_agent(std::string agent_id, std::string state, json extra = json::object()) {
    json element = {{"type", "workflow_agent"}, {"agentId", std::move(agent_id)}, {"state", std::move(state)}};
    element.update(extra);
    return element;
}

// The agents of a workflow have no task messages of their own here; they are reported as a list
// inside the progress of the workflow's task.
json workflow_progress(std::string task_id, json elements) {
    return task("task_progress", std::move(task_id), {{"workflow_progress", std::move(elements)}});
}

// An empty optional means the message was not about a known task. A TaskChange without the changed
// flag means it was understood but told nothing new. The tests keep these two apart.
TaskChange changed() { return TaskChange{.changed = true}; }
TaskChange unchanged() { return TaskChange{}; }

// The steps go through one run in order, so most expectations depend on the steps before them: a
// repeated message, for example, is unchanged only because the first one was applied. Insert or
// move a step with care.
TEST_F(ClaudeLiveSubagents, TaskMessagesInSequence) {
    struct Step {
        const char* what;
        json message;
        std::optional<TaskChange> change;
    };
    const SubagentLink link_a{SubagentLink::Subagent{"a", "Scan"}};
    // A first start reports the link from its tool use, so that the view showing the call can
    // point to the subagent. The description in the link is already trimmed.
    TaskChange started = changed();
    started.link = std::pair{std::string("tool-a"), link_a};
    // Completion names the agent whose view is now to be settled. The run does not settle it by
    // itself; that takes a call to settle.
    TaskChange settle_a = changed();
    settle_a.settle = "a";
    TaskChange workflow_link = changed();
    workflow_link.link = std::pair{std::string("tool-w"), SubagentLink{SubagentLink::Workflow{}}};
    // Usage counts only when both numbers are there and whole, and a value equal to the stored one
    // is no change. An agent of a workflow reports no change when it starts, but its progress, new
    // counts and end do. Once it is done, later states are ignored, so a late error cannot replace
    // Completed. Elements with an unknown state or without an id are skipped.
    const Step steps[] = {
        {"not a system message", json{{"type", "assistant"}, {"task_id", "a"}}, std::nullopt},
        {"no task id", json{{"type", "system"}, {"subtype", "task_started"}}, std::nullopt},
        {"an unknown subagent's update", task("task_updated", "zz", {{"patch", {{"status", "completed"}}}}),
         std::nullopt},
        {"start", agent_started("a", "tool-a", {{"description", " Scan "}, {"prompt", "Look"}}), started},
        {"the same start again", agent_started("a", "tool-a", {{"description", "Scan"}}), unchanged()},
        {"paused is running", task("task_notification", "a", {{"status", "paused"}}), unchanged()},
        {"done is no status", task("task_notification", "a", {{"status", "done"}}), unchanged()},
        {"usage without tool uses", task("task_progress", "a", {{"usage", {{"total_tokens", 10}}}}), unchanged()},
        {"usage", task("task_progress", "a", {{"usage", {{"total_tokens", 10}, {"tool_uses", 2}}}}), changed()},
        {"the same usage", task("task_progress", "a", {{"usage", {{"total_tokens", 10}, {"tool_uses", 2}}}}),
         unchanged()},
        {"a fractional count", task("task_progress", "a", {{"usage", {{"total_tokens", 1.5}, {"tool_uses", 2}}}}),
         unchanged()},
        {"completed", task("task_updated", "a", {{"patch", {{"status", "completed"}}}}), settle_a},
        {"completed again", task("task_updated", "a", {{"patch", {{"status", "completed"}}}}), unchanged()},
        {"a workflow starts", workflow_started("w", "tool-w"), workflow_link},
        {"its agent starts", workflow_progress("w", json::array({workflow_agent("x", "start")})), unchanged()},
        {"its agent progresses", workflow_progress("w", json::array({workflow_agent("x", "progress")})), changed()},
        {"with counts", workflow_progress("w", json::array({workflow_agent("x", "progress", {{"tokens", 5}, {"toolCalls", 1}})})),
         changed()},
        {"the same counts", workflow_progress("w", json::array({workflow_agent("x", "progress", {{"tokens", 5}, {"toolCalls", 1}})})),
         unchanged()},
        {"it is done", workflow_progress("w", json::array({workflow_agent("x", "done")})), changed()},
        {"start after done", workflow_progress("w", json::array({workflow_agent("x", "start")})), unchanged()},
        {"error after done", workflow_progress("w", json::array({workflow_agent("x", "error")})), unchanged()},
        {"progress after done", workflow_progress("w", json::array({workflow_agent("x", "progress")})), unchanged()},
        {"an unknown state and one without id",
         workflow_progress("w", json::array({workflow_agent("y", "weird"), json{{"type", "workflow_agent"}, {"state", "done"}}})),
         unchanged()},
        {"a new agent's start", workflow_progress("w", json::array({workflow_agent("z", "start")})), unchanged()},
        {"the workflow is killed", task("task_notification", "w", {{"status", "killed"}}), changed()},
        {"and killed again", task("task_notification", "w", {{"status", "killed"}}), unchanged()},
        {"a workflow notification without status", task("task_notification", "w"), unchanged()},
    };
    RunSubagents run("s1", clock);
    // Each step gets its own time, beginning at 1001, so a stored time tells which step set it.
    std::int64_t now = 1000;
    for (const auto& step : steps) {
        EXPECT_EQ(run.task_event(step.message, ++now), step.change) << step.what;
    }
    // Read while the run is still alive, since ending it empties the snapshot.
    const LiveRun live = snapshot("s1");
    ASSERT_EQ(live.subagents.size(), 1u);
    const LiveSubagent& a = live.subagents.at("a");
    EXPECT_EQ(a.status, S::Completed);
    // The description is the trimmed one, and the prompt is still there although the repeated
    // start did not carry it.
    EXPECT_EQ(a.description, "Scan");
    EXPECT_EQ(a.prompt, "Look");
    // The start is the fourth step, so its time is 1004; the repeated start one step later did not
    // move it.
    EXPECT_EQ(a.started_at, 1004);
    // The fractional count that came after did not overwrite these numbers, and neither did
    // completion clear them.
    EXPECT_EQ(a.usage, (std::pair<std::uint64_t, std::uint64_t>{10, 2}));
    const LiveWorkflow& w = live.workflows.at("w");
    EXPECT_EQ(w.name, "Review");
    EXPECT_EQ(w.status, S::Interrupted);
    EXPECT_EQ(w.agents.at("x").final_status, S::Completed);
    // The start of z was reported as unchanged, yet the agent was recorded. The unknown state of
    // y, by contrast, added no agent.
    EXPECT_EQ(w.agents.at("z").state, WorkflowAgent::State::Started);
    EXPECT_FALSE(w.agents.contains("y"));
    EXPECT_EQ(ended_agents(live.workflows), (std::map<std::string, S>{{"x", S::Completed}}));
}

TEST_F(ClaudeLiveSubagents, StatusesOfTaskMessages) {
    struct Case {
        const char* status;
        std::optional<S> expected;  // none: left running
    };
    // Words that are not known leave the status alone, and the match is by exact case: "Completed"
    // with a capital changes nothing.
    const Case cases[] = {{"killed", S::Interrupted}, {"stopped", S::Interrupted}, {"paused", std::nullopt},
                          {"done", std::nullopt},      {"failed", S::Errored},        {"pending", S::PendingInit},
                          {"Completed", std::nullopt}};
    for (const auto& c : cases) {
        // The run of the previous pass is destroyed at the end of its loop body, so each status is
        // applied to a newly started agent.
        RunSubagents run("s1", clock);
        ASSERT_TRUE(run.task_event(agent_started("a", "tool-a"), 1));
        run.task_event(task("task_notification", "a", {{"status", c.status}}), 2);
        EXPECT_EQ(snapshot("s1").subagents.at("a").status, c.expected.value_or(S::Running)) << c.status;
    }
}

TEST_F(ClaudeLiveSubagents, ARestartKeepsTheFirstStartAndReopensTheView) {
    RunSubagents run("s1", clock);
    run.task_event(agent_started("a", "tool-a", {{"description", "Scan"}}), 10);
    run.task_event(task("task_progress", "a", {{"usage", {{"total_tokens", 3}, {"tool_uses", 1}}}}), 11);
    // After completion the agent still counts as unsettled until settle is called. That call
    // succeeds once, and the second one reports that there was nothing left to do.
    EXPECT_EQ(run.task_event(task("task_updated", "a", {{"patch", {{"status", "completed"}}}}), 12)->settle, "a");
    EXPECT_TRUE(run.settle("a"));
    EXPECT_FALSE(run.settle("a"));
    EXPECT_TRUE(run.unsettled().empty());

    // Starting a finished agent again opens a new round of work under the same id.
    const auto restarted = run.task_event(agent_started("a", std::nullopt), 50);
    ASSERT_TRUE(restarted);
    EXPECT_TRUE(restarted->changed);
    ASSERT_TRUE(restarted->link);  // the earlier tool use still links it
    EXPECT_EQ(restarted->link->first, "tool-a");
    const LiveSubagent a = snapshot("s1").subagents.at("a");
    // The start time stays at the first one, 10, while the activity moves to 50. A description
    // missing from the new start does not erase the old one, but the usage of the earlier round is
    // dropped.
    EXPECT_EQ(a.status, S::Running);
    EXPECT_EQ(a.started_at, 10);
    EXPECT_EQ(a.last_activity, 50);
    EXPECT_EQ(a.description, "Scan");
    EXPECT_FALSE(a.usage);
    // The view was settled before the restart and is open again, so it will need a second settle.
    EXPECT_EQ(run.unsettled(), std::vector<std::string>{"a"});

    // Reopened by a status: no settle, usage cleared.
    run.task_event(task("task_notification", "a", {{"status", "failed"}}), 60);
    // The restart dropped the earlier usage, so it is sent again before the next reopening.
    run.task_event(task("task_progress", "a", {{"usage", {{"total_tokens", 3}, {"tool_uses", 1}}}}), 61);
    EXPECT_TRUE(run.settle("a"));
    // Going back to running by a status gives a plain change: unlike a restart it reports no link,
    // and there is nothing to settle at this point.
    EXPECT_EQ(run.task_event(task("task_notification", "a", {{"status", "running"}}), 62), changed());
    EXPECT_FALSE(snapshot("s1").subagents.at("a").usage);
    EXPECT_EQ(run.unsettled(), std::vector<std::string>{"a"});
}

// A view is reached through the tool use that started the agent. Without one there is no link,
// completion asks for no settle, and the agent is not listed as unsettled.
TEST_F(ClaudeLiveSubagents, ASubagentWithoutToolUseIsNeverSettled) {
    RunSubagents run("s1", clock);
    const auto started = run.task_event(agent_started("a", std::nullopt), 1);
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->link);
    EXPECT_EQ(run.task_event(task("task_updated", "a", {{"patch", {{"status", "completed"}}}}), 2), changed());
    EXPECT_TRUE(run.unsettled().empty());
}

TEST_F(ClaudeLiveSubagents, MessagesGoToTheSubagentsViewOrTheMainView) {
    RunSubagents run("s1", clock);
    run.task_event(agent_started("a", "tool-a"), 1);
    run.task_event(workflow_started("w", "tool-w"), 1);
    // The ids are derived from the text, so two messages with different texts count as separate
    // messages and not as updates of one.
    auto assistant = [](std::string parent, std::string text) {
        return json{{"type", "assistant"},
                    {"parent_tool_use_id", std::move(parent)},
                    {"uuid", "u-" + text},
                    {"message", {{"id", "m-" + text}, {"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
    };
    // The tool use of a workflow does not lead to a subagent's view, and neither does a message
    // without a parent. An empty result leaves both to the main view.
    EXPECT_EQ(run.message(assistant("tool-w", "main"), 5), std::nullopt);
    EXPECT_EQ(run.message(json{{"type", "assistant"}}, 5), std::nullopt);
    // Starting an agent creates no view. The first message routed to it does, so callers must
    // expect a null pointer until then.
    EXPECT_EQ(run.view("a"), nullptr);

    EXPECT_EQ(run.message(assistant("tool-a", "first"), 7), "a");
    const projection::Projection* view = run.view("a");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->transcript, "a");
    // The size is taken now because the pointer sees the same view after the next message, and
    // growth can only be shown against the old count.
    const auto rows = view->rows.size();
    EXPECT_GT(rows, 0u);
    // A routed message also counts as activity, at the time passed in, even though it is no task
    // message.
    EXPECT_EQ(snapshot("s1").subagents.at("a").last_activity, 7);
    EXPECT_EQ(run.message(assistant("tool-a", "second"), 9), "a");
    EXPECT_EQ(run.view("a"), view);  // folded into the same view
    EXPECT_GT(view->rows.size(), rows);
    EXPECT_EQ(snapshot("s1").subagents.at("a").last_activity, 9);
}

TEST_F(ClaudeLiveSubagents, UnsettledAreTheCallsAgentsNotSettledSortedOnce) {
    RunSubagents run("s1", clock);
    run.task_event(agent_started("b", "tool-1"), 1);
    run.task_event(agent_started("a", "tool-2"), 1);
    run.task_event(agent_started("b", "tool-3"), 1);  // b restarted by another tool use
    // Both tool uses lead to b; the second start did not replace the first. The list of unsettled
    // agents still names b once, and sorts by id although b started first.
    EXPECT_EQ(run.agent_of_call("tool-1"), "b");
    EXPECT_EQ(run.agent_of_call("tool-3"), "b");
    EXPECT_EQ(run.agent_of_call("tool-9"), std::nullopt);
    EXPECT_EQ(run.unsettled(), (std::vector<std::string>{"a", "b"}));
    run.settle("a");
    EXPECT_EQ(run.unsettled(), std::vector<std::string>{"b"});
}

TEST_F(ClaudeLiveSubagents, EndOnceAndDroppingEnds) {
    {
        RunSubagents run("s1", clock);
        run.task_event(agent_started("a", "tool-a"), 1);
        EXPECT_EQ(snapshot("s1").subagents.size(), 1u);
        // The first end must record exactly this time, so it is read before the call.
        const std::int64_t first = epoch_ms(*clock);
        EXPECT_TRUE(run.end());
        EXPECT_EQ(snapshot("s1"), LiveRun{});
        EXPECT_EQ(ended_at("s1"), first);
        // Moving the clock makes a second recording visible: if end wrote the time again, ended_at
        // would be five seconds later.
        clock->advance(std::chrono::seconds(5));
        EXPECT_FALSE(run.end());
        EXPECT_EQ(ended_at("s1"), first);
    }
    EXPECT_EQ(ended_at("s2"), std::nullopt);
    {
        // Here end is not called, so the destructor has to do it. After the move only the new
        // object may end the run. The live agent must survive the move as well.
        RunSubagents run("s2", clock);
        run.task_event(agent_started("a", "tool-a"), 1);
        RunSubagents moved(std::move(run));
        EXPECT_EQ(ended_at("s2"), std::nullopt);  // the moved-from shell ends nothing
        EXPECT_EQ(snapshot("s2").subagents.size(), 1u);
    }
    EXPECT_EQ(snapshot("s2"), LiveRun{});
    // Leaving the block ended the run at the clock's current time, just as an explicit end would.
    EXPECT_EQ(ended_at("s2"), epoch_ms(*clock));
}

TEST_F(ClaudeLiveSubagents, ANewTurnForgetsWhatTheLastLeft) {
    RunSubagents first("s1", clock);
    first.task_event(agent_started("a", "tool-a"), 1);
    // The first run is still alive and has not ended, so it is the construction of the second one
    // that clears the session.
    RunSubagents second("s1", clock);
    EXPECT_EQ(snapshot("s1"), LiveRun{});
}

TEST_F(ClaudeLiveSubagents, EpochMillisecondsBeforeTheEpochAreZero) {
    // A wall time of minus five seconds would give -5000; it is raised to zero, while times after
    // the epoch pass through unchanged.
    platform::async::ManualClock before(platform::async::Clock::WallTime{std::chrono::seconds{-5}});
    EXPECT_EQ(epoch_ms(before), 0);
    platform::async::ManualClock after(platform::async::Clock::WallTime{std::chrono::milliseconds{1'234}});
    EXPECT_EQ(epoch_ms(after), 1'234);
}

// The description is used if there is one, even an empty one, as case d shows. Only without it is
// the first line of the task that is not blank taken and trimmed. If an id occurs twice, the first
// entry wins: "a" gives "Scan" and not "Later".
TEST_F(ClaudeLiveSubagents, SavedNameFromDescriptionOrTask) {
    auto pair = [](std::string id, std::optional<std::string> description, std::optional<std::string> task) {
        Subagent s;
        s.agent_id = std::move(id);
        s.description = std::move(description);
        s.task = std::move(task);
        return SubagentStatus{s, S::Running};
    };
    const std::vector<SubagentStatus> pairs = {
        pair("a", "Scan", "ignored"), pair("b", std::nullopt, "\n   Second line  \nthird"), pair("c", std::nullopt, std::nullopt),
        pair("d", "", "task"),        pair("e", std::nullopt, " \n\t\n"),                   pair("a", "Later", std::nullopt)};
    EXPECT_EQ(permissions::saved_name(pairs, "a"), "Scan");
    EXPECT_EQ(permissions::saved_name(pairs, "b"), "Second line");
    EXPECT_EQ(permissions::saved_name(pairs, "c"), std::nullopt);
    EXPECT_EQ(permissions::saved_name(pairs, "d"), "");
    EXPECT_EQ(permissions::saved_name(pairs, "e"), std::nullopt);
    EXPECT_EQ(permissions::saved_name(pairs, "nobody"), std::nullopt);

    // A live agent has a prompt and no task. Its conversion turns the prompt into the task, and
    // only so can a name be found for it.
    LiveSubagent live{.agent_id = "l", .prompt = "\n  Live task  "};
    EXPECT_EQ(permissions::saved_name({{std::move(live).into_subagent(), S::Running}}, "l"), "Live task");
}

// The prompt moves to the task field and both times are kept. Status and usage are not part of the
// result, so a caller that needs them has to read them before converting. The call is made on a
// moved object, so the live value should not be used afterwards.
TEST_F(ClaudeLiveSubagents, IntoSubagentCarriesTheSavedFieldsOnly) {
    LiveSubagent live{.agent_id = "a",
                      .tool_use_id = "t",
                      .description = "d",
                      .subagent_type = "Explore",
                      .prompt = "p",
                      .status = S::Completed,
                      .started_at = 3,
                      .last_activity = 4,
                      .usage = std::pair<std::uint64_t, std::uint64_t>{9, 9}};
    Subagent expected;
    expected.agent_id = "a";
    expected.tool_use_id = "t";
    expected.description = "d";
    expected.subagent_type = "Explore";
    expected.task = "p";
    expected.started_at = 3;
    expected.last_activity = 4;
    EXPECT_EQ(std::move(live).into_subagent(), expected);
}

} // namespace
} // namespace tovalo::agents::claude::subagents::live
