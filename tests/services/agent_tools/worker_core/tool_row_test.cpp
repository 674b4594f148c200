// The row of a tool call that runs a worker: which thread it names, the
// synthetic item it projects, the progress its tool shows, and the routes it
// publishes nothing for; and the worker settings a tool call resolves to.
#include "services/agent_tools/worker_core/tool_row.hpp"

#include "agents/codex/turns/lifecycle/lifecycle_testing.hpp"
#include "agents/codex/turns/lifecycle/turn_registration.hpp"
#include "chat/contracts/timeline_tool.hpp"
#include "db_utils/session_repository.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"
#include "services/agent_tools/worker_core/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

namespace tovalo::services::agent_tools::worker_core::tool_row {
namespace {

using nlohmann::json;
using agents::codex::turns::lifecycle::testing_support::LifecycleTest;

// A complete request. Tests that need a faulty one erase a single key from a fresh copy, so that
// just that key can explain the error.
json codex_params(std::string thread) {
    return {{"threadId", std::move(thread)}, {"turnId", "turn-1"}, {"callId", "call-1"},
            {"tool", "create_explainer_video"}, {"arguments", {{"title", "Q3"}}}};
}

class ToolRows : public LifecycleTest {
protected:
    // Runs the coroutine to its end on the fixture's runtime. `claude` is passed apart from the
    // routing, so a test can also pair a flag with the wrong kind of routing.
    std::expected<ToolRow, std::string> row(bool claude, const route::AppToolRouting& routing,
                                            const route::AppToolRoute& route) {
        return tovalo::testing::run(*rt_, ToolRow::for_tool_call(claude, routing, route));
    }
    std::unique_ptr<platform::async::Runtime> rt_ = tovalo::testing::make_runtime();
};

// The thread is compared with that of the run's turn: a call from main-thread leaves thread_id
// empty, and a call from child-thread names it.
TEST_F(ToolRows, ACodexRowNamesOnlyAChildThread) {
    const std::string session = fresh("s-");
    const std::string run = begin_run(session);
    keep_turn(session, run, "main-thread", "turn-1");
    const route::AppToolRoute with_run{session, run, "/p"};

    auto own = row(false, route::CodexAppToolRouting(codex_params("main-thread")), with_run);
    ASSERT_TRUE(own) << own.error();
    const auto& own_row = std::get<CodexToolRow>(own->form);
    EXPECT_EQ(own_row.thread_id, std::nullopt);
    // The item is put together from the request: callId becomes id, tool and arguments are carried
    // over, and the namespace, which the request does not have, is an explicit null rather than a
    // missing key.
    EXPECT_EQ(own_row.item, (json{{"type", "dynamicToolCall"}, {"id", "call-1"}, {"namespace", nullptr},
                                  {"tool", "create_explainer_video"}, {"arguments", {{"title", "Q3"}}},
                                  {"status", "inProgress"}}));
    EXPECT_GT(own_row.started_at_ms, 0);

    auto child = row(false, route::CodexAppToolRouting(codex_params("child-thread")), with_run);
    ASSERT_TRUE(child);
    EXPECT_EQ(std::get<CodexToolRow>(child->form).thread_id, "child-thread");

    // Without a run there is no turn to compare with, so the same child-thread that was named
    // above is now left out.
    auto without_run = row(false, route::CodexAppToolRouting(codex_params("child-thread")), {session, std::nullopt, "/p"});
    ASSERT_TRUE(without_run);
    EXPECT_EQ(std::get<CodexToolRow>(without_run->form).thread_id, std::nullopt);
}

TEST_F(ToolRows, RowsThatCannotBeBuilt) {
    const route::AppToolRoute route{"s", "r", "/p"};
    const route::ClaudeAppToolRouting claude_routing(route, "toolu-1", std::nullopt);
    // The flag asks for a Codex row, but the routing is a Claude one and carries no Codex request.
    EXPECT_EQ(row(false, claude_routing, route).error(), kNoCodexRequest);
    json no_thread = codex_params("t");
    no_thread.erase("threadId");
    EXPECT_EQ(row(false, route::CodexAppToolRouting(no_thread), route).error(), route::kNoCodexThread);
    json no_call = codex_params("t");
    no_call.erase("callId");
    EXPECT_EQ(row(false, route::CodexAppToolRouting(no_call), route).error(), route::kNoCallId);

    // The routing that failed above works once the flag agrees with it, and its tool use id
    // becomes the call id.
    auto claude = row(true, claude_routing, route);
    ASSERT_TRUE(claude);
    EXPECT_EQ(std::get<ClaudeToolRow>(claude->form).call_id, "toolu-1");
}

TEST_F(ToolRows, TheToolShowsTheGivenProgress) {
    auto built = row(false, route::CodexAppToolRouting(codex_params("t")), {"s", std::nullopt, "/p"});
    ASSERT_TRUE(built);
    // Review stays unset, and the loop below checks that building the entries does not fill it in.
    chat::contracts::ChatExplainerVideo progress;
    progress.scenes = 4;
    progress.frames_rendered = 10;
    progress.frames_total = 40;
    auto entries = std::get<CodexToolRow>(built->form).entries(progress);
    std::size_t tools = 0;
    for (const auto& entry : entries) {
        // Entries may lack an activity, or have one without a tool; both tests are needed before
        // the tool is read.
        if (!entry.activity || !entry.activity->tool) continue;
        ++tools;
        EXPECT_EQ(entry.activity->tool->explainer_video, progress);
        EXPECT_FALSE(entry.activity->tool->explainer_video->review);
    }
    // Without this count the loop would also pass if no entry had a tool. It also rules out
    // showing the progress twice.
    EXPECT_EQ(tools, 1u);
}

// Publishing with no run to address must complete quietly. The recording handle is installed so
// that an event sent by mistake would be seen, not lost for want of a handle.
TEST_F(ToolRows, ARouteWithoutRunPublishesNothing) {
    // The handle outlives a single test, so one left by an earlier test is cleared before a new
    // one is remembered, and this one is cleared at the end.
    reset_app_handle_for_tests();
    auto app = std::make_shared<tovalo::testing::RecordingAppHandle>(std::filesystem::temp_directory_path());
    ASSERT_TRUE(remember_app_handle(app));
    const route::AppToolRoute no_run{"s", std::nullopt, "/p"};
    auto codex = row(false, route::CodexAppToolRouting(codex_params("t")), no_run);
    auto claude = row(true, route::ClaudeAppToolRouting(no_run, "toolu-1", std::nullopt), no_run);
    ASSERT_TRUE(codex && claude);
    tovalo::testing::run(*rt_, codex->publish(no_run, {}));
    tovalo::testing::run(*rt_, claude->publish(no_run, {}));
    // A Claude run that is not running takes nothing either.
    tovalo::testing::run(*rt_, claude->publish({"s", "gone-run", "/p"}, {}));
    // Checked once, after all three calls, so it covers both kinds of row and the run that has
    // ended.
    EXPECT_TRUE(app->emitted().empty());
    reset_app_handle_for_tests();
}

// of_tool_call receives just the routing and the route, so the session data has to reach it
// through the remembered app handle. That is why SetUp registers a repository over the test
// database on the handle first.
class WorkerSettingsOfToolCall : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        reset_app_handle_for_tests();
        app_->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        ASSERT_TRUE(remember_app_handle(app_));
    }
    void TearDown() override { reset_app_handle_for_tests(); }
    std::expected<WorkerSettings, std::string> settings(const route::AppToolRouting& routing,
                                                        const route::AppToolRoute& route) {
        return tovalo::testing::run(*rt_, WorkerSettings::of_tool_call(routing, route));
    }
    std::unique_ptr<platform::async::Runtime> rt_ = tovalo::testing::make_runtime();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
};

// Each case spoils one thing and leaves the rest valid, so that the expected error is the first
// one met.
TEST_F(WorkerSettingsOfToolCall, FailuresOfEachAgent) {
    insert_session_row("claude-1");
    // The session is turned into a Claude one, so that its agent and the Claude routing agree and
    // the run is what fails.
    exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = 'claude-1'");
    const route::AppToolRoute claude_route{"claude-1", "run-ended", "/p"};
    EXPECT_EQ(settings(route::ClaudeAppToolRouting(claude_route, "toolu-1", std::nullopt), claude_route).error(),
              kClaudeRunNotRunning);
    // A route without a run gives the same error as a route whose run has ended.
    const route::AppToolRoute no_run{"claude-1", std::nullopt, "/p"};
    EXPECT_EQ(settings(route::ClaudeAppToolRouting(no_run, "toolu-1", std::nullopt), no_run).error(),
              kClaudeRunNotRunning);

    insert_session_row("codex-1");
    const route::AppToolRoute codex_route{"codex-1", "run-1", "/p"};
    // The Codex session exists and the thread is given; only the turn is missing.
    json no_turn = codex_params("t");
    no_turn.erase("turnId");
    EXPECT_EQ(settings(route::CodexAppToolRouting(no_turn), codex_route).error(), route::kNoCodexTurn);

    // Here the request is complete and the session is unknown. Just the failure is checked, not
    // its text.
    const route::AppToolRoute missing{"no-such-session", "run-1", "/p"};
    EXPECT_FALSE(settings(route::CodexAppToolRouting(codex_params("t")), missing));
}

} // namespace
} // namespace tovalo::services::agent_tools::worker_core::tool_row
