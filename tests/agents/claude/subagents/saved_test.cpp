// Saved subagents and workflows: the cache merge, the fleet with the live run
// and the listing, without a host.
#include "agents/claude/subagents/saved.hpp"

#include "agents/claude/subagents/listing.hpp"
#include "agents/claude/subagents/live.hpp"
#include "platform/async/clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace tovalo::agents::claude::subagents {
namespace {

using json = nlohmann::json;
using S = AgentThreadStatus;

// The moment the fleets are judged at, in milliseconds. It is passed in rather than read from a
// clock, so that ages can be placed exactly on a limit: an activity 600,000 ms ago is at
// 49,400,000.
constexpr std::int64_t kSavedNow = 50'000'000;

// These tests hand answers straight to keep_saved, which parses them and merges them with the
// cache of the conversation, then follow the data through fleet_of, which adds order and status
// from the live run, to listed, which shapes it for display. Cache and live state are shared by
// the whole process, and several tests use the conversation "c", so both are cleared before and
// after each test.
class ClaudeSavedFleet : public ::testing::Test {
protected:
    void SetUp() override {
        reset_saved_for_tests();
        live::reset_for_tests();
    }
    void TearDown() override {
        reset_saved_for_tests();
        live::reset_for_tests();
    }
};

// Builds the bare answer that keep_saved takes, without the "result" wrapper of a host reply. All
// five members are present because a missing one is a parse error.
json answer(json ids, json subagents, json run_ids = json::array(), json workflows = json::array()) {
    return json{{"ids", std::move(ids)},
                {"files", json::array({"f.jsonl"})},
                {"runIds", std::move(run_ids)},
                {"subagents", std::move(subagents)},
                {"workflows", std::move(workflows)}};
}

// Keeps order and repeats, so comparing the list also checks the sequence and any id served twice.
std::vector<std::string> ids_of(const SavedFleet& fleet) {
    std::vector<std::string> ids;
    for (const auto& s : fleet.subagents) ids.push_back(s.agent_id);
    return ids;
}

TEST_F(ClaudeSavedFleet, ReadsEveryFieldOfARecord) {
    // The record also has a member "extra" that the reader does not know and must skip. The
    // negative start time is deliberate too: times are signed, while sizes and counts are not.
    auto full = read_subagent(json{{"agentId", "a"},      {"toolUseId", "t"},     {"parentAgentId", "p"},
                                   {"description", "d"},  {"subagentType", "x"},  {"task", "k"},
                                   {"model", "m"},        {"effort", "high"},     {"tokens", 12},
                                   {"toolCalls", 3},      {"runId", "r"},         {"phase", "ph"},
                                   {"startedAt", -5},     {"lastActivity", 9},    {"size", 77},
                                   {"outcome", "stopped"}, {"extra", {1, 2}}});
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(full->size, 77u);
    EXPECT_EQ(full->tokens, 12u);
    EXPECT_EQ(full->tool_calls, 3u);
    EXPECT_EQ(full->started_at, -5);
    EXPECT_EQ(full->outcome, Outcome::Stopped);
    EXPECT_EQ(full->effort, "high");

    // A null counts as absent for optional members such as tokens and outcome. The tool call count
    // is no optional: left out it reads as 0, and an explicit null is refused, as the malformed
    // cases below show.
    auto bare = read_subagent(json{{"agentId", "a"}, {"tokens", nullptr}, {"outcome", nullptr}});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->tool_calls, 0u);
    EXPECT_FALSE(bare->tokens);

    // Null phases read as an empty list, not as an error.
    auto workflow = read_workflow(json{{"runId", "r"}, {"phases", nullptr}, {"outcome", "completed"}, {"endedAt", 4}});
    ASSERT_TRUE(workflow);
    EXPECT_TRUE(workflow->phases.empty());
    EXPECT_EQ(workflow->outcome, Outcome::Completed);
    EXPECT_EQ(workflow->ended_at, 4);
}

TEST_F(ClaudeSavedFleet, AMalformedAnswerFailsBeforeTheCacheChanges) {
    // Seeds the cache with the record that has to survive every malformed answer below.
    ASSERT_TRUE(keep_saved("c", answer(json::array({"done"}), json::array({{{"agentId", "done"}, {"outcome", "completed"}, {"size", 3}}}))));
    const json good_subagent = {{"agentId", "done"}, {"outcome", "failed"}};  // would replace the cached one
    struct Case {
        const char* what;
        json answer;
    };
    // Removes one member from an otherwise valid answer, so the missing member is the only
    // possible cause of the failure.
    auto without = [&](const char* member) {
        json a = answer(json::array({"done"}), json::array({good_subagent}));
        a.erase(member);
        return a;
    };
    // Where a case has a bad record, it follows good_subagent or sits in the workflows, so merging
    // record by record would already have overwritten "done" before the error was met. The count
    // 4294967296 is one more than the largest unsigned 32-bit value and must be refused, not
    // wrapped to 0.
    const Case cases[] = {
        {"not an object", json::array()},
        {"no ids", without("ids")},
        {"no files", without("files")},
        {"no runIds", without("runIds")},
        {"no subagents", without("subagents")},
        {"no workflows", without("workflows")},
        {"ids of another type", [&] { json a = answer(json::array(), json::array({good_subagent})); a["ids"] = "x"; return a; }()},
        {"a record without agentId", answer(json::array(), json::array({good_subagent, {{"outcome", "completed"}}}))},
        {"an unknown outcome", answer(json::array(), json::array({good_subagent, {{"agentId", "b"}, {"outcome", "cancelled"}}}))},
        {"a fractional count", answer(json::array(), json::array({good_subagent, {{"agentId", "b"}, {"tokens", 1.5}}}))},
        {"a negative size", answer(json::array(), json::array({good_subagent, {{"agentId", "b"}, {"size", -1}}}))},
        {"a null tool call count", answer(json::array(), json::array({good_subagent, {{"agentId", "b"}, {"toolCalls", nullptr}}}))},
        {"tool calls beyond 32 bits", answer(json::array(), json::array({good_subagent, {{"agentId", "b"}, {"toolCalls", 4294967296}}}))},
        {"a workflow without runId", answer(json::array(), json::array({good_subagent}), json::array(), json::array({{{"name", "w"}}}))},
        {"a phase that is no text", answer(json::array(), json::array({good_subagent}), json::array(),
                                           json::array({{{"runId", "r"}, {"phases", {1}}}}))},
    };
    // All cases use the same conversation, so damage done by any one of them would still show in
    // the check after the loop.
    for (const auto& c : cases) {
        auto kept = keep_saved("c", c.answer);
        ASSERT_FALSE(kept) << c.what;
        EXPECT_EQ(kept.error().code(), "JSON_ERROR") << c.what;
    }
    // Lists the id without a record, which makes keep_saved serve whatever the cache holds.
    // Completed with size 3 is the seed; Failed would mean that a rejected answer got through.
    auto cached = keep_saved("c", answer(json::array({"done"}), json::array()));
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->subagents.size(), 1u);
    EXPECT_EQ(cached->subagents[0].outcome, Outcome::Completed);
    EXPECT_EQ(cached->subagents[0].size, 3u);
}

TEST_F(ClaudeSavedFleet, FinishedSubagentsAreCachedAndServedBack) {
    // The answer mixes the awkward cases: ids listed twice, "ghost" with no record anywhere, two
    // records for "open", and a finished record whose id is not listed.
    auto first = keep_saved("c", answer(json::array({"open", "done", "ghost", "open", "done"}),
                                        json::array({{{"agentId", "open"}, {"task", "first"}},
                                                     {{"agentId", "done"}, {"outcome", "completed"}},
                                                     {{"agentId", "open"}, {"task", "second"}},
                                                     {{"agentId", "unlisted"}, {"outcome", "failed"}}})));
    ASSERT_TRUE(first) << first.error().to_string();
    // Each answer record serves once; a second id is served from the cache only.
    EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"open", "done", "done"}));
    // Of two records with the same id, the later one wins.
    EXPECT_EQ(first->subagents[0].task, "second");
    EXPECT_EQ(first->files, std::vector<std::string>{"f.jsonl"});

    auto second = keep_saved("c", answer(json::array({"open", "done", "unlisted"}), json::array()));
    ASSERT_TRUE(second);
    // "unlisted" was left out of the first fleet because no id asked for it, yet its outcome was
    // enough to have it cached. "open" is gone because unfinished subagents are not kept.
    EXPECT_EQ(ids_of(*second), (std::vector<std::string>{"done", "unlisted"}));

    // Carried again without an outcome: it leaves the cache.
    ASSERT_TRUE(keep_saved("c", answer(json::array({"done"}), json::array({{{"agentId", "done"}}}))));
    auto third = keep_saved("c", answer(json::array({"done", "unlisted"}), json::array()));
    ASSERT_TRUE(third);
    // Only "done" was dropped; the other cached record of the conversation is untouched.
    EXPECT_EQ(ids_of(*third), std::vector<std::string>{"unlisted"});

    // Another conversation shares nothing.
    auto other = keep_saved("other", answer(json::array({"unlisted"}), json::array()));
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->subagents.empty());
}

TEST_F(ClaudeSavedFleet, WorkflowsAreCompletedFromTheCache) {
    ASSERT_TRUE(keep_saved("c", answer(json::array(), json::array(), json::array({"r1"}),
                                       json::array({{{"runId", "r1"},
                                                     {"toolUseId", "t1"},
                                                     {"name", "Review"},
                                                     {"summary", "Checks"},
                                                     {"phases", {"plan", "do"}},
                                                     {"startedAt", 5},
                                                     {"endedAt", 9},
                                                     {"outcome", "completed"}}}))));
    // The new record for r1 lacks the tool use id and the summary and has empty phases, so these
    // three are filled from the cache, while its new name replaces the old one. "r-missing" has
    // neither a record nor a cached entry and is left out.
    auto later = keep_saved("c", answer(json::array(), json::array(), json::array({"r1", "r-missing"}),
                                        json::array({{{"runId", "r1"}, {"phases", json::array()}, {"name", "Renamed"}}})));
    ASSERT_TRUE(later);
    ASSERT_EQ(later->workflows.size(), 1u);
    const Workflow& w = later->workflows[0];
    EXPECT_EQ(w.tool_use_id, "t1");
    EXPECT_EQ(w.name, "Renamed");
    EXPECT_EQ(w.summary, "Checks");
    EXPECT_EQ(w.phases, (std::vector<std::string>{"plan", "do"}));
    // Times and outcome are not filled in. A run reported without an outcome would otherwise still
    // look finished because of its earlier state.
    EXPECT_FALSE(w.started_at);  // as the answer has them
    EXPECT_FALSE(w.ended_at);
    EXPECT_FALSE(w.outcome);

    auto listed_only = keep_saved("c", answer(json::array(), json::array(), json::array({"r1"})));
    ASSERT_TRUE(listed_only);
    ASSERT_EQ(listed_only->workflows.size(), 1u);
    // The merged record has replaced the cached one, so asking by id alone returns the new name
    // and no longer the old times or outcome.
    EXPECT_EQ(listed_only->workflows[0], w);
}

// Sets only the id. With no last activity such a record counts as interrupted unless the live run
// says otherwise.
Subagent saved_agent(std::string id) {
    Subagent s;
    s.agent_id = std::move(id);
    return s;
}

TEST_F(ClaudeSavedFleet, StatusesAgainstTheClockTheRunEndAndTheLiveRun) {
    SavedFleet saved;
    // Places the last activity a given number of milliseconds before kSavedNow. The start time
    // matters for the order only.
    auto active = [&](std::string id, std::int64_t ago, std::optional<std::int64_t> started) {
        Subagent s = saved_agent(std::move(id));
        s.last_activity = kSavedNow - ago;
        s.started_at = started;
        saved.subagents.push_back(s);
    };
    // The two ids named by number sit on either side of the activity limit: 599,999 ms ago still
    // counts as running, 600,000 ms ago does not.
    active("600000", 600'000, std::nullopt);
    active("599999", 599'999, 30);
    active("quiet", 100, 20);
    active("late", 0, std::nullopt);
    saved.subagents.push_back(saved_agent("nothing"));

    // Without a session there is no run end and no live run to consult, so the last activity alone
    // decides.
    const Fleet no_session = fleet_of(std::nullopt, saved, kSavedNow);
    std::vector<std::pair<std::string, S>> got;
    for (const auto& [s, status] : no_session.subagents) got.emplace_back(s.agent_id, status);
    // Subagents with a start time come first in ascending order, 20 before 30. Those without one
    // follow in the order they were saved.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, S>>{{"quiet", S::Running},
                                                            {"599999", S::Running},
                                                            {"600000", S::Interrupted},
                                                            {"late", S::Running},
                                                            {"nothing", S::Interrupted}}));

    // A run of the session ended exactly at "quiet"'s last activity, and a
    // live subagent that nothing saved knows.
    auto clock = std::make_shared<platform::async::ManualClock>(
        platform::async::Clock::WallTime{std::chrono::milliseconds{kSavedNow - 100}});
    {
        // The recorded end belongs to the session and outlasts this object, as the fleet read
        // after the block still sees it.
        live::RunSubagents ended("app-1", clock);
        ended.end();
    }
    const Fleet after_end = fleet_of("app-1", saved, kSavedNow);
    EXPECT_EQ(after_end.subagents[0].first.agent_id, "quiet");
    // Activity has to be later than the run's end to count as running. Here both are at
    // 49,999,900, so "quiet" is interrupted although it was active only 100 ms ago.
    EXPECT_EQ(after_end.subagents[0].second, S::Interrupted);
    EXPECT_EQ(after_end.subagents[1].second, S::Interrupted);  // 599999: ended after it

    // A second session is used so that the end recorded for app-1 has no effect here.
    live::RunSubagents run("app-2", clock);
    run.task_event(json{{"type", "system"}, {"subtype", "task_started"}, {"task_id", "new"}, {"task_type", "local_agent"},
                        {"description", "Live one"}},
                   25);
    run.task_event(json{{"type", "system"}, {"subtype", "task_started"}, {"task_id", "quiet"}, {"task_type", "local_agent"}},
                   26);
    // Gives "quiet" a live status that its saved activity could never produce, so the check below
    // shows that the live status wins.
    run.task_event(json{{"type", "system"}, {"subtype", "task_notification"}, {"task_id", "quiet"}, {"status", "pending"}}, 27);
    const Fleet live_fleet = fleet_of("app-2", saved, kSavedNow);
    // The five saved subagents plus "new", which only the live run knows. "quiet" is in both and
    // appears once.
    ASSERT_EQ(live_fleet.subagents.size(), 6u);
    EXPECT_EQ(live_fleet.subagents[0].first.agent_id, "quiet");
    EXPECT_EQ(live_fleet.subagents[0].first.started_at, 20);  // the saved record stays
    EXPECT_EQ(live_fleet.subagents[0].second, S::PendingInit);
    // The live start time takes part in the ordering: 25 falls between "quiet" at 20 and "599999"
    // at 30.
    EXPECT_EQ(live_fleet.subagents[1].first.agent_id, "new");
    EXPECT_EQ(live_fleet.subagents[1].first.description, "Live one");
    EXPECT_EQ(live_fleet.subagents[1].second, S::Running);
}

TEST_F(ClaudeSavedFleet, LiveWorkflowsNameSavedOnesAndKeepTheirAgentsRunning) {
    auto clock = std::make_shared<platform::async::ManualClock>();
    live::RunSubagents run("app", clock);
    // The live workflow is known by its task id "w" and the saved one by its run id "run-live".
    // The shared tool use id "tool-w" is what ties them together.
    run.task_event(json{{"type", "system"}, {"subtype", "task_started"}, {"task_id", "w"}, {"task_type", "local_workflow"},
                        {"tool_use_id", "tool-w"}, {"workflow_name", "Live name"}, {"description", "Live summary"}},
                   1);
    // Reports an agent through the workflow's progress rather than through a task of its own. Its
    // state "error" has to reach the saved subagent "gone".
    run.task_event(json{{"type", "system"}, {"subtype", "task_progress"}, {"task_id", "w"},
                        {"workflow_progress", json::array({{{"type", "workflow_agent"}, {"agentId", "gone"}, {"state", "error"}}})}},
                   2);
    SavedFleet saved;
    Workflow live_one;
    live_one.run_id = "run-live";
    live_one.tool_use_id = "tool-w";
    Workflow quiet;
    quiet.run_id = "run-quiet";
    saved.workflows = {live_one, quiet};
    // "inside" and "earlier" have no last activity and would be interrupted on their own.
    // Belonging to the live run-live is what keeps them running.
    Subagent inside = saved_agent("inside");
    inside.run_id = "run-live";
    inside.started_at = 40;
    Subagent earlier = saved_agent("earlier");
    earlier.run_id = "run-live";
    earlier.started_at = 30;
    Subagent gone = saved_agent("gone");
    // Active at this very moment, so the saved data alone would make it running; only the live
    // error state can turn it into Errored.
    gone.last_activity = kSavedNow;
    saved.subagents = {inside, earlier, gone};

    const Fleet fleet = fleet_of("app", saved, kSavedNow);
    ASSERT_EQ(fleet.workflows.size(), 2u);
    // The saved workflow had neither name nor summary, so both come from the live task, the
    // summary from its description.
    EXPECT_EQ(fleet.workflows[0].first.name, "Live name");
    EXPECT_EQ(fleet.workflows[0].first.summary, "Live summary");
    EXPECT_EQ(fleet.workflows[0].second, S::Running);
    // Nothing live matches run-quiet and it has no outcome, so it is taken as interrupted.
    EXPECT_EQ(fleet.workflows[1].second, S::Interrupted);
    // Collected by id because the order of the subagents is not the point here.
    std::map<std::string, S> statuses;
    for (const auto& [s, status] : fleet.subagents) statuses[s.agent_id] = status;
    EXPECT_EQ(statuses, (std::map<std::string, S>{{"inside", S::Running}, {"earlier", S::Running}, {"gone", S::Errored}}));

    const Listed shown = listed(fleet, "lead");
    ASSERT_EQ(shown.workflows.size(), 2u);
    EXPECT_EQ(shown.workflows[0].started_at, 30);  // the earliest of its subagents
    // A workflow without a name gets a fixed one, and without subagents there is no start time to
    // derive.
    EXPECT_EQ(shown.workflows[1].name, "Workflow");
    EXPECT_EQ(shown.workflows[1].started_at, std::nullopt);
}

TEST_F(ClaudeSavedFleet, ListedThreadsFollowTheKeyTable) {
    // Starts from a record with only an id, so each row below sets just the members its checks
    // depend on.
    auto with = [](std::string id, auto change) {
        Subagent s = saved_agent(std::move(id));
        change(s);
        return s;
    };
    // Exactly at the limit of 240 characters, so it must come through without an ellipsis. The
    // blanks put around it below are trimmed before the length is measured.
    const std::string exactly(240, 'x');
    const std::string longer = std::string(239, 'y') + " z";  // 241: the cut ends in a space
    Fleet fleet;
    fleet.subagents = {
        {with("a", [&](Subagent& s) { s.parent_agent_id = "b"; s.task = "  " + exactly + "\n"; s.subagent_type = "general-purpose"; }), S::Running},
        {with("b", [&](Subagent& s) { s.task = longer; s.subagent_type = "workflow-subagent"; }), S::Completed},
        {with("c", [](Subagent& s) { s.description = ""; s.subagent_type = "Explore"; s.tokens = 0; s.started_at = 7; }), S::Errored},
        {with("d", [](Subagent& s) { s.task = "\n \n"; s.tool_calls = 2; s.parent_agent_id = "elsewhere"; s.last_activity = 9; }), S::Interrupted},
        {with("e", [](Subagent& s) { s.task = "\n  Do this  \nthen that"; s.model = "m"; s.effort = "low"; s.run_id = "r"; s.phase = "p"; }), S::Running},
    };
    const Listed shown = listed(fleet, "lead-thread");
    ASSERT_EQ(shown.threads.size(), 5u);
    const auto& a = shown.threads[0];
    EXPECT_EQ(a.thread_id, "a");
    EXPECT_EQ(a.parent_thread_id, "b");
    // Depth is one plus the number of parent links: "b" sits directly under the lead with 1, and
    // "a" under "b" has 2.
    EXPECT_EQ(a.depth, 2u);
    EXPECT_EQ(a.task, exactly);
    EXPECT_EQ(a.title, exactly);
    // The type general-purpose is not shown as a role, nor is workflow-subagent in the next
    // thread, whereas "Explore" further down is.
    EXPECT_EQ(a.agent_role, std::nullopt);
    EXPECT_EQ(a.can_steer, false);
    // With neither a last activity nor a start time the value falls back to 0. Thread "c" below
    // has only a start time and uses that.
    EXPECT_EQ(a.last_activity, 0);
    const auto& b = shown.threads[1];
    EXPECT_EQ(b.depth, 1u);
    // The cut to 240 characters leaves 239 letters and a space. The space is trimmed before the
    // ellipsis is added, so no gap stands in front of it.
    EXPECT_EQ(b.task, std::string(239, 'y') + "…");
    EXPECT_EQ(b.agent_role, std::nullopt);
    EXPECT_EQ(b.status, S::Completed);
    const auto& c = shown.threads[2];
    // An empty description is still a description: it becomes the title and the nickname, and no
    // default replaces it.
    EXPECT_EQ(c.title, "");
    EXPECT_EQ(c.agent_nickname, "");
    EXPECT_EQ(c.agent_role, "Explore");
    EXPECT_EQ(c.parent_thread_id, "lead-thread");
    EXPECT_EQ(c.depth, 1u);
    // Zero tokens is a known count, so usage is present. Thread "d" has usage because of its tool
    // calls alone, and "e", with neither, has none.
    EXPECT_EQ(c.usage, (chat::contracts::models::AgentThreadUsage{0, 0}));
    EXPECT_EQ(c.task, std::nullopt);
    EXPECT_EQ(c.last_activity, 7);
    EXPECT_EQ(c.started_at, 7);
    const auto& d = shown.threads[3];
    // There is no description and the task is blank, so the default title is used. The task itself
    // stays present as an empty text, unlike that of "c", which never had one.
    EXPECT_EQ(d.title, "Subagent");
    EXPECT_EQ(d.task, "");
    // The parent "elsewhere" is not in the fleet. The link to it still counts, but the walk ends
    // there.
    EXPECT_EQ(d.depth, 2u);
    EXPECT_EQ(d.usage, (chat::contracts::models::AgentThreadUsage{std::nullopt, 2}));
    EXPECT_EQ(d.last_activity, 9);
    const auto& e = shown.threads[4];
    // Without a description the title is the first line of the task that is not blank, trimmed.
    EXPECT_EQ(e.title, "Do this");
    EXPECT_EQ(e.model, "m");
    EXPECT_EQ(e.reasoning, "low");
    EXPECT_EQ(e.workflow_id, "r");
    EXPECT_EQ(e.phase, "p");
    EXPECT_EQ(e.usage, std::nullopt);
    // The nickname comes from the description only; a title derived from the task does not fill
    // it.
    EXPECT_EQ(e.agent_nickname, std::nullopt);
}

TEST_F(ClaudeSavedFleet, TwoSubagentsNamingEachOtherAsParentHaveDepthThree) {
    Subagent a = saved_agent("a");
    a.parent_agent_id = "b";
    Subagent b = saved_agent("b");
    b.parent_agent_id = "a";
    // The walk up the parents has to stop at an id it has already seen, or it would never end.
    // From "a" it follows the links to "b" and back to "a", and one plus two links gives 3; the
    // same holds from "b".
    const Listed shown = listed(Fleet{{{a, S::Running}, {b, S::Running}}, {}}, "lead");
    ASSERT_EQ(shown.threads.size(), 2u);
    EXPECT_EQ(shown.threads[0].depth, 3u);
    EXPECT_EQ(shown.threads[1].depth, 3u);
}

TEST_F(ClaudeSavedFleet, ListedTaskCutsCountCharactersNotBytes) {
    Subagent s = saved_agent("a");
    std::string wide;
    // Each "é" takes two bytes in UTF-8, so the text has 241 characters in 482 bytes. A cut at 240
    // bytes would keep only 120 of them.
    for (int i = 0; i < 241; ++i) wide += "é";
    s.task = wide;
    const auto thread = agent_thread(s, S::Running, {}, "lead");
    std::string expected;
    for (int i = 0; i < 240; ++i) expected += "é";
    // One character over the limit is enough for a cut: 240 characters stay and the ellipsis comes
    // on top of them.
    EXPECT_EQ(thread.task, expected + "…");
}

} // namespace
} // namespace tovalo::agents::claude::subagents
