// A Codex worker as the program runs it: the settings of the calling turn,
// read from the session's leased app-server, then `run`, which leases that
// app-server again through the program's registry and runs the worker's
// thread on it, over the scripted fake app-server.
#include "agents/codex/app_server/registry/lifecycle_fixture.hpp"
#include "agents/codex/app_server/registry/registered_clients.hpp"
#include "agents/codex/auth/service.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"
#include "services/agent_tools/worker_core/runtime.hpp"
#include "services/agent_tools/worker_core/scripted_job.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

namespace tovalo::services::agent_tools::worker_core {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace app_server = agents::codex::app_server;
using app_server::testing_support::rule;
using testing_support::ScriptedJob;
using testing_support::ToolCall;

// Every session works under the fake's runtime.
class LeasedWorkerAuth final : public agents::codex::auth::CodexAuthService {
public:
    explicit LeasedWorkerAuth(agents::codex::auth::owned_runtime::AppOwnedCodexRuntime served) : runtime_(std::move(served)) {}
    platform::async::Task<Result<agents::codex::auth::owned_runtime::AppOwnedCodexRuntime>>
    resolve_agent_chat_codex_runtime_for_session(std::shared_ptr<platform::shell::AppHandle>,
                                                 std::optional<std::string>) override {
        // The handle and the session id are ignored. Returning the member copies it, so each
        // lookup gets the full runtime and the service can be asked again.
        co_return runtime_;
    }

private:
    agents::codex::auth::owned_runtime::AppOwnedCodexRuntime runtime_;
};

// Stands in for a stop that does not come: 24 hours outlasts the test, so the worker's own end
// wins the race in `run`.
StopSignal never_stopped() {
    co_await platform::async::sleep(std::chrono::hours(24));
    co_return std::string("never");
}

// Puts a database, the services and a registry that starts fake app-servers behind one app handle,
// so that the test can go through the same lookups for the calling turn and for the worker.
class CodexWorkerThroughALease : public app_server::testing_support::FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        // The mark outlives a single fixture, so it is cleared here and again after the shutdown
        // in TearDown. Otherwise one test's shutdown could carry over into the next test's leases.
        app_server::registry::reset_codex_shutdown_mark_for_tests();
        ASSERT_TRUE(platform::sql::create_database_file(dir_.path() / "appdata.db"));
        auto pool = platform::sql::Pool::connect(dir_.path() / "appdata.db", platform::sql::app_pool_options());
        ASSERT_TRUE(pool) << pool.error().to_string();
        pool_ = *pool;
        ASSERT_TRUE(db_utils::migration_utils::execute_script_in_transaction(
            *pool_, db_utils::migration_system::kConsolidatedSchema));
        // The id is the one the test leases by and puts in its route. The project directory is the
        // path that is later expected as the worker thread's `cwd`.
        ASSERT_TRUE(pool_->execute("INSERT INTO sessions (id, name, project_directory, project_root_directory, "
                                   "project_hash, created_at, updated_at) VALUES ('chat-1', 'n', '/work/project', "
                                   "'/work/project', 'h', 500, 1000)"));
        // Set before the first lease, since that lease is what starts a process.
        registry_->start = app_server::registry::lifecycle_testing::LifecycleRegistry::Start::Fake;
        app_->manage<platform::sql::Pool>(pool_);
        app_->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
        app_->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        // The explicit type arguments here and on the next line file the test's derived objects
        // under their base types, the types that code outside the test asks for.
        app_->manage<app_server::registry::CodexAppServerRegistry>(registry_);
        app_->manage<agents::codex::auth::CodexAuthService>(std::make_shared<LeasedWorkerAuth>(layout_.runtime));
        // The remembered handle is shared by the whole process. It is needed because
        // `WorkerSettings::of_tool_call` takes no handle, and any handle left from before is
        // forgotten first.
        reset_app_handle_for_tests();
        ASSERT_TRUE(remember_app_handle(app_));
    }
    void TearDown() override {
        // Forgotten first, so that nothing reaches the services through it while they are being
        // taken down.
        reset_app_handle_for_tests();
        // Killed before the shutdown, whose grace period would wait on the
        // actor's manual clock.
        auto clients = on_actor_runtime(app_server::testing_support::registered_clients(registry_));
        for (auto& client : clients) client->kill_process();
        // Gives up this method's own hold on the clients before the registry shuts them down.
        clients.clear();
        auto stopped = on_actor_runtime(app_server::registry::shutdown::shutdown_registered_clients(
            registry_, app_server::registry::shutdown::Selection{}));
        EXPECT_TRUE(stopped) << stopped.error().to_string();
        app_server::registry::reset_codex_shutdown_mark_for_tests();
        FakeClientTest::TearDown();
    }

    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    // The base fixture is constructed before these members, so `dir_` and `rt_` already exist when
    // the initialisers use them.
    std::shared_ptr<app_server::registry::lifecycle_testing::LifecycleRegistry> registry_ =
        std::make_shared<app_server::registry::lifecycle_testing::LifecycleRegistry>(*rt_);
    std::shared_ptr<ScriptedJob> job_ = std::make_shared<ScriptedJob>();
};

// Builds a tool call that the fake sends to the client. The thread and turn ids are set last and
// replace whatever the caller passed, so they match the ids that the scripted `thread/start` and
// `turn/start` replies hand out.
json worker_tool_request(int id, json params) {
    params["threadId"] = "wt";
    params["turnId"] = "wt-turn";
    return {{"request", "item/tool/call"}, {"id", id}, {"params", std::move(params)}};
}

TEST_F(CodexWorkerThroughALease, TheCallingTurnsModelRunsTheWorkerOnTheSessionsAppServer) {
    // `drive/calling-turn` is a method made up for this script: requesting it makes the fake send
    // the settings and the turn start of thread `main`, and only then reply. The worker's turn
    // replies `inProgress` and at once calls a tool with id 501. The `response_id` rule completes
    // that turn only when the answer to 501 arrives, so a worker that never answers its tool would
    // not end.
    scenario(json::array({
        // The session's own thread runs the turn that calls the tool.
        rule("drive/calling-turn",
             json::array({{{"notify", "thread/settings/updated"},
                           {"params", {{"threadId", "main"},
                                       {"threadSettings", {{"model", "gpt-caller"},
                                                           {"effort", "medium"},
                                                           {"approvalPolicy", "on-request"},
                                                           {"activePermissionProfile", {{"id", ":workspace"}}}}}}}},
                          {{"notify", "turn/started"}, {"params", {{"threadId", "main"}, {"turn", {{"id", "turn-7"}}}}}},
                          {{"reply", json::object()}}})),
        rule("thread/start", json::array({{{"reply", {{"thread", {{"id", "wt"}}}, {"model", "gpt-caller"}}}}})),
        rule("turn/start", json::array({{{"reply", {{"turn", {{"id", "wt-turn"}, {"status", "inProgress"}}}}}},
                                        worker_tool_request(501, {{"callId", "c1"}, {"namespace", "doc"},
                                                                  {"tool", "outline"}, {"arguments", {{"depth", 2}}}})})),
        {{"response_id", 501},
         {"actions", json::array({{{"notify", "turn/completed"},
                                   {"params", {{"threadId", "wt"},
                                               {"turn", {{"id", "wt-turn"}, {"status", "completed"}}}}}}})}},
        rule("thread/unload", json::array({{{"reply", json::object()}}})),
    }));
    // The calling turn starts on the session's app-server, as the session's
    // own send would start it.
    {
        // The lease lives in this block only and is given back before the worker takes its own.
        // Since the spawn count stays at 1 to the end, the process outlives the gap between the
        // two leases.
        auto leased = on_caller(app_server::registry::client_lifecycle::lease_codex_app_server_for_agent_chat_session(
            app_, std::string("chat-1")));
        ASSERT_TRUE(leased) << leased.error().to_string();
        // The notifications come before the reply in the script, so the fake has already sent them
        // when this request returns.
        ASSERT_TRUE(on_caller(leased->client->request("drive/calling-turn", json::object())));
    }
    EXPECT_EQ(registry_->spawns.load(), 1);

    // The thread id is padded on purpose. The settings were announced for `main`, so finding
    // `gpt-caller` through ` main ` shows that the surrounding spaces do not count.
    const route::CodexAppToolRouting routing(
        json{{"threadId", " main "}, {"turnId", "turn-7"}, {"callId", "call-1"}, {"tool", "create_document"}});
    const route::AppToolRoute route{"chat-1", "run-1", "/work/project"};
    auto settings = on_caller(WorkerSettings::of_tool_call(routing, route));
    ASSERT_TRUE(settings) << settings.error();
    // Both values come from the `thread/settings/updated` notification. Nothing in the routing or
    // the route names a model or an effort.
    EXPECT_EQ(*settings, (WorkerSettings{WorkerSettings::Codex{"gpt-caller", "medium"}}));

    // `run` gets the app handle and no client, so it has to find the app-server itself by way of
    // the job's session.
    auto outcome = tovalo::testing::run(platform::async::Runtime::global(), run(app_, *settings, job_, never_stopped()));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, "summary");
    EXPECT_EQ(job_->started, 1);
    EXPECT_EQ(job_->finished, 1);
    // The job sees the request id as the number the server sent, with the tool name and the
    // arguments unwrapped from the call.
    EXPECT_EQ(job_->calls(), (std::vector<ToolCall>{{501, "outline", {{"depth", 2}}}}));

    // The worker ran on the same app-server, with the calling turn's model.
    EXPECT_EQ(registry_->spawns.load(), 1);
    // Copies, so that a missing member compares as null instead of failing a lookup.
    json start = received_params("thread/start").at(0);
    // The worker's thread is a throwaway one, while its folder is that of the job's session.
    EXPECT_EQ(start["ephemeral"], true);
    EXPECT_EQ(start["cwd"], "/work/project");
    EXPECT_EQ(start["dynamicTools"][0]["name"], "doc");
    json turn = received_params("turn/start").at(0);
    EXPECT_EQ(turn["threadId"], "wt");
    // The turn start names the model and effort itself, so the worker does not depend on the
    // app-server's defaults.
    EXPECT_EQ(turn["model"], "gpt-caller");
    EXPECT_EQ(turn["effort"], "medium");
    // The whole list is compared, so a second unload, or one for the thread `main`, would fail
    // here too.
    EXPECT_EQ(received_params("thread/unload"), (std::vector<json>{{{"threadId", "wt"}}}));
    // Checked without polling: the worker's entry must be gone by the time `run` returns. The
    // lease below may take a little longer, so that check polls.
    EXPECT_FALSE(codex::WORKERS()->contains("wt"));
    // The worker's lease went with it.
    EXPECT_TRUE(tovalo::testing::eventually([&] { return registry_->runtime_server_is_idle(layout_.runtime.pair()); }));
}

} // namespace
} // namespace tovalo::services::agent_tools::worker_core
