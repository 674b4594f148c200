// Saved subagent fleets read through a transcript host, against the scripted
// fake host, and the Claude agent-thread listing of an app session.
#include "agents/claude/subagents/saved.hpp"

#include "agents/claude/runtime/storage.hpp"
#include "agents/claude/subagents/live.hpp"
#include "agents/claude/transcript_host.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/sql/sql.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

namespace tovalo::agents::claude::subagents {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Each test scripts the fake host's answers, reads a fleet through subagents or agent_threads, and
// then checks both the returned value and the requests the host logged. The cache of finished
// records outlives single reads and is not tied to a fixture object, so it is cleared on both
// sides of each test. Reads within one test share it, and that is how a later request's "known"
// list shows what an earlier answer left behind.
class ClaudeSavedHost : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, because the repositories registered below are built
        // on its pool_.
        DbTest::SetUp();
        reset_saved_for_tests();
        live::reset_for_tests();
        // agent_threads receives only the app handle, a session id and the host options, so the
        // database it looks sessions up in has to be reachable through the handle.
        app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        app->manage<platform::sql::Pool>(pool_);
    }
    void TearDown() override {
        reset_saved_for_tests();
        live::reset_for_tests();
    }

    template <class T>
    T await(platform::async::Task<T> task) {
        // Two layers of failure meet here. The outer result is empty when the task outlasts the
        // hang guard, and that becomes an exception so that the test fails instead of blocking. A
        // failure of the read itself stays inside the returned T for the test to inspect.
        auto r = platform::async::block_on(*rt, std::move(task), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("the task did not finish");
        return std::move(*r);
    }
    // Short limits keep a stuck host from stalling the suite. The runtime is lent as a raw
    // pointer, so the fixture's rt must outlive every read made with these options.
    runtime::process::ClaudeHostOptions options() {
        runtime::process::ClaudeHostOptions o;
        o.request_limit = 5s;
        o.close_limit = 1s;
        o.exit_limit = 2s;
        o.runtime = rt.get();
        return o;
    }
    // Without an app session id the fleet is judged from the saved records alone. Every call opens
    // and closes a host of its own, so only the cache links two reads of the same conversation.
    Result<Fleet> read(std::string claude_session_id, std::optional<std::string> app_session_id = std::nullopt) {
        return await(subagents(app, std::move(app_session_id), "/work/project", std::move(claude_session_id), options()));
    }
    Result<Listed> threads(std::string app_session_id) {
        return await(agent_threads(app, std::move(app_session_id), options()));
    }

    // Answers each "subagents" request by what its "known" holds.
    static json rule(json known, json answer) {
        // The match names only some members of the request and the others are ignored. Rules are
        // not used up: a later request with the same "known" list gets the same answer again.
        return {{"match", {{"method", "subagents"}, {"known", std::move(known)}}},
                {"actions", json::array({{{"answer", std::move(answer)}}})}};
    }
    // The answer parser requires all five members, so the helper fills each of them and a test
    // spells out only the ones it is about. An id may appear in ids without a record in subagents,
    // which is how the host refers to something the reader already knows.
    static json result(json ids, json subagents, json run_ids = json::array(), json workflows = json::array()) {
        return {{"result",
                 {{"ids", std::move(ids)},
                  {"files", json::array({"a.jsonl"})},
                  {"runIds", std::move(run_ids)},
                  {"subagents", std::move(subagents)},
                  {"workflows", std::move(workflows)}}}};
    }
    // The requests the fake host read, parsed, of one method.
    std::vector<json> requests(std::string_view method) const { return fake.host_requests(method); }

    // Members are initialised in the order they are declared, and the fake runtime below takes its
    // resource directory from this handle, so app has to stay above it.
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    tovalo::testing::FakeClaudeRuntime fake{app->directories().resources, dir_.path() / "fake"};
    // Keeps a CLAUDE_CONFIG_DIR set in the developer's shell from influencing the reads.
    tovalo::testing::ScopedEnv no_config{"CLAUDE_CONFIG_DIR", nullptr};
    // Being declared last, the runtime is destroyed first, while the fake host and the app handle
    // that its tasks may use still exist.
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
};

TEST_F(ClaudeSavedHost, FinishedSubagentsAreKnownToLaterRequests) {
    const json done = {{"agentId", "done"}, {"outcome", "completed"}, {"size", 42}, {"startedAt", 1}};
    const json open = {{"agentId", "open"}, {"startedAt", 2}, {"lastActivity", 1}};
    // The second rule matches only if the first read cached "done" with its size of 42. Its answer
    // still lists the id "done" but carries no record for it, so the second fleet can be complete
    // only by taking that record from the cache.
    fake.host_scenario(
        {{"rules", json::array({
                       rule(json::array(), result(json::array({"done", "open"}), json::array({done, open}))),
                       rule(json::array({{{"agentId", "done"}, {"size", 42}}}),
                            result(json::array({"done", "open"}), json::array({{{"agentId", "open"}, {"startedAt", 2}}}),
                                   json::array({"r"}), json::array({{{"runId", "r"}, {"outcome", "failed"}}}))),
                   })}});

    auto first = read("conv-1");
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_EQ(first->subagents.size(), 2u);
    EXPECT_EQ(first->subagents[0].first.agent_id, "done");
    EXPECT_EQ(first->subagents[0].second, AgentThreadStatus::Completed);
    EXPECT_EQ(first->subagents[1].second, AgentThreadStatus::Interrupted);  // active long ago

    auto second = read("conv-1");
    ASSERT_TRUE(second) << second.error().to_string();
    ASSERT_EQ(second->subagents.size(), 2u);
    EXPECT_EQ(second->subagents[0].first.size, 42u);  // from the cache
    EXPECT_EQ(second->subagents[0].second, AgentThreadStatus::Completed);
    ASSERT_EQ(second->workflows.size(), 1u);
    // The host's outcome "failed" is shown as the status Errored.
    EXPECT_EQ(second->workflows[0].second, AgentThreadStatus::Errored);

    const auto sent = requests("subagents");
    ASSERT_EQ(sent.size(), 2u);
    // The whole request is compared, so an added or missing member fails the test. The id is
    // chosen by the sender and therefore copied from the request itself.
    EXPECT_EQ(sent[0], (json{{"id", sent[0]["id"]},
                             {"method", "subagents"},
                             {"cwd", "/work/project"},
                             {"sessionId", "conv-1"},
                             {"known", json::array()},
                             {"endedRuns", json::array()},
                             {"openRuns", json::array()}}));
    // Only "done" is announced. "open" had no outcome, so it was not cached and the host has to
    // send it again.
    EXPECT_EQ(sent[1]["known"], (json::array({{{"agentId", "done"}, {"size", 42}}})));
    EXPECT_EQ(requests("close").size(), 2u);
}

TEST_F(ClaudeSavedHost, ASubagentCarriedWithoutOutcomeLeavesTheCacheAndWorkflowsGoToTheirLists) {
    fake.host_scenario(
        {{"rules",
          json::array({
              rule(json::array(), result(json::array({"a"}), json::array({{{"agentId", "a"}, {"outcome", "stopped"}}}),
                                         json::array({"open", "ended"}),
                                         json::array({{{"runId", "open"}}, {{"runId", "ended"}, {"outcome", "completed"}}}))),
              rule(json::array({{{"agentId", "a"}, {"size", nullptr}}}),
                   result(json::array({"a"}), json::array({{{"agentId", "a"}}}))),
          })}});
    // The first read caches "a" as stopped, the second gets it back without an outcome and drops
    // it, and the third therefore announces nothing and matches the first rule again.
    ASSERT_TRUE(read("conv-2"));
    ASSERT_TRUE(read("conv-2"));
    ASSERT_TRUE(read("conv-2"));
    const auto sent = requests("subagents");
    ASSERT_EQ(sent.size(), 3u);
    // The record came without a size, and the request says so with an explicit null instead of
    // leaving the member out.
    EXPECT_EQ(sent[1]["known"], (json::array({{{"agentId", "a"}, {"size", nullptr}}})));
    // Cached workflows are split by outcome: "ended" was completed and goes to endedRuns, while
    // "open" has no outcome and goes to openRuns.
    EXPECT_EQ(sent[1]["endedRuns"], json::array({"ended"}));
    EXPECT_EQ(sent[1]["openRuns"], json::array({"open"}));
    EXPECT_EQ(sent[2]["known"], json::array());
}

TEST_F(ClaudeSavedHost, FailuresLeaveTheCacheAndAlwaysCloseTheHost) {
    // The first request fits both rules, and the test relies on the earlier one being taken. Once
    // "a" is cached the known list is no longer empty, so the following reads fall through to the
    // error.
    fake.host_scenario(
        {{"rules", json::array({
                       rule(json::array(), result(json::array({"a"}), json::array({{{"agentId", "a"}, {"outcome", "completed"}}}))),
                       {{"match", {{"method", "subagents"}, {"sessionId", "conv-3"}}},
                        {"actions", json::array({{{"answer", {{"error", "The transcript is unreadable"}}}}})}},
                   })}});
    ASSERT_TRUE(read("conv-3"));
    auto failed = read("conv-3");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("The transcript is unreadable"), std::string::npos);
    auto again = read("conv-3");
    ASSERT_FALSE(again);
    const auto sent = requests("subagents");
    ASSERT_EQ(sent.size(), 3u);
    // Equal lists show that the failed second read neither removed "a" from the cache nor added to
    // it.
    EXPECT_EQ(sent[1]["known"], sent[2]["known"]);
    EXPECT_EQ(requests("close").size(), 3u);

    // A malformed answer fails after the read, still closing the host.
    fake.host_scenario({{"rules", json::array({rule(json::array(), {{"result", {{"ids", json::array()}}}})})}});
    // A conversation id not used before starts with an empty known list, which the new rule needs
    // in order to match. The answer has ids but lacks the other four members.
    auto malformed = read("conv-4");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().code(), "JSON_ERROR");
    // The request log survives a change of scenario, so this counts the three reads of conv-3 plus
    // this one.
    EXPECT_EQ(requests("close").size(), 4u);
}

TEST_F(ClaudeSavedHost, AHostThatCannotOpenSendsNothing) {
    // Without its entry script the host fails to open, so the error arises before any request
    // could be written.
    fs::remove(app->directories().resources / "claude" / "host" / "entry.mjs");
    auto fleet = read("conv-5");
    ASSERT_FALSE(fleet);
    EXPECT_EQ(fleet.error().code(), "CONFIG_ERROR");
    EXPECT_TRUE(requests("subagents").empty());
}

TEST_F(ClaudeSavedHost, AgentThreadsOfAClaudeSession) {
    // Both sessions exist, but only app-1 gets a row in claude_sessions. That row makes it a
    // Claude session and maps it to the native id the host is asked for.
    insert_session_row("app-1");
    insert_session_row("codex-like");
    exec("INSERT INTO claude_sessions (app_session_id, native_session_id) VALUES ($1, $2)",
         {std::string("app-1"), std::string("native-1")});
    fake.host_scenario(
        {{"rules", json::array({rule(json::array(),
                                     result(json::array({"s1"}),
                                            json::array({{{"agentId", "s1"},
                                                          {"description", "Scan"},
                                                          {"outcome", "completed"},
                                                          {"runId", "r1"},
                                                          {"startedAt", 5}}}),
                                            json::array({"r1"}), json::array({{{"runId", "r1"}, {"name", "Audit"}}})))})}});

    auto listed = threads("app-1");
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(listed->threads.size(), 1u);
    EXPECT_EQ(listed->threads[0].thread_id, "s1");
    // The record names no parent agent, so the thread hangs directly under the native
    // conversation.
    EXPECT_EQ(listed->threads[0].parent_thread_id, "native-1");
    EXPECT_EQ(listed->threads[0].title, "Scan");
    EXPECT_EQ(listed->threads[0].status, AgentThreadStatus::Completed);
    ASSERT_EQ(listed->workflows.size(), 1u);
    EXPECT_EQ(listed->workflows[0].name, "Audit");
    // The workflow record has no start time of its own, so it takes that of its subagent s1, which
    // started at 5 in run r1.
    EXPECT_EQ(listed->workflows[0].started_at, 5);
    const auto sent = requests("subagents");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["cwd"], "/p");
    EXPECT_EQ(sent[0]["sessionId"], "native-1");

    auto not_claude = threads("codex-like");
    ASSERT_FALSE(not_claude);
    EXPECT_EQ(not_claude.error().code(), "VALIDATION_ERROR");
    EXPECT_EQ(not_claude.error().to_string(), "Validation error: This is not a Claude session.");
    auto missing = threads("nobody");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Validation error: The chat session does not exist.");
    EXPECT_EQ(requests("subagents").size(), 1u);  // neither opened a host
}

TEST_F(ClaudeSavedHost, AFailedSavedReadIsAnsweredAfterTheHostClosed) {
    insert_session_row("app-2");
    exec("INSERT INTO claude_sessions (app_session_id, native_session_id) VALUES ($1, $2)",
         {std::string("app-2"), std::string("native-2")});
    // This rule matches on the method alone, so the read fails whatever is cached.
    fake.host_scenario({{"rules", json::array({{{"match", {{"method", "subagents"}}},
                                                {"actions", json::array({{{"answer", {{"error", "no such conversation"}}}}})}}})}});
    auto listed = threads("app-2");
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().to_string().find("no such conversation"), std::string::npos);
    // The close was already sent when the failure came back.
    EXPECT_EQ(requests("close").size(), 1u);
}

} // namespace
} // namespace tovalo::agents::claude::subagents
