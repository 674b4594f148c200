// Watched threads against the scripted fake app-server as "another client":
// the program's registry starts the fake for the session's runtime, a real
// database holds the session, the session's Codex link is scripted, and the
// watched thread's notifications are sent by the fake when a test asks it
// to ("drive/..." requests). The follower runs on the global runtime, whose
// clock the test moves.
#pragma once

#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/lifecycle_fixture.hpp"
#include "agents/codex/app_server/registry/registered_clients.hpp"
#include "agents/codex/turns/watched_threads/registry.hpp"
#include "agents/codex/turns/watched_threads/watched_leases.hpp"
#include "db_utils/settings_repository.hpp"
#include "support/db_test.hpp"
#include "support/recording_app_handle.hpp"

#include <fstream>

namespace tovalo::testing::watched {

namespace codex = agents::codex;
using json = nlohmann::json;
using Registry = codex::app_server::registry::lifecycle_testing::LifecycleRegistry;

class WatchedFakeTest : public codex::app_server::testing_support::FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        codex::app_server::registry::reset_codex_shutdown_mark_for_tests();
        platform::async::Runtime::set_global_clock_for_tests(global_clock);
        const auto path = dir_.path() / "appdata.db";
        ASSERT_TRUE(platform::sql::create_database_file(path));
        auto pool = platform::sql::Pool::connect(path, platform::sql::app_pool_options());
        ASSERT_TRUE(pool) << pool.error().to_string();
        pool_ = *pool;
        ASSERT_TRUE(db_utils::migration_utils::execute_script_in_transaction(
            *pool_, db_utils::migration_system::kConsolidatedSchema));
        ASSERT_TRUE(pool_->execute("INSERT INTO sessions (id, name, project_directory, project_root_directory, "
                                   "project_hash, created_at, updated_at) VALUES ($1, 'n', '/p', '/p', 'h', 500, 1000)",
                                   {session}));
        app = make_app();
        threads = std::make_shared<codex::turns::watched_threads::WatchedThreadRegistry>(app);
        registry->start = Registry::Start::Fake;
        app->manage<platform::sql::Pool>(pool_);
        app->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
        app->manage<codex::app_server::registry::CodexAppServerRegistry>(registry);
        app->manage<codex::auth::CodexAuthService>(std::make_shared<ScriptedWatchedAuth>(layout_.runtime));
        app->manage<codex::session::mapping::CodexSessionMappingService>(mapping);
        app->manage<codex::turns::watched_threads::WatchedThreads>(threads);
        mapping->link("root");
    }
    void TearDown() override {
        // The children are killed before the shutdown: a shutdown gives each
        // child a grace period on the manual clock, and a pushed clock can run
        // out the shutdown's own wait before that grace ends, leaving the
        // child to outlive the test on a loaded machine.
        auto clients = on_actor_runtime(codex::app_server::testing_support::registered_clients(registry));
        for (auto& client : clients) client->kill_process();
        clients.clear();
        auto stopped = on_actor_runtime(codex::app_server::registry::shutdown::shutdown_registered_clients(
            registry, codex::app_server::registry::shutdown::Selection{}));
        EXPECT_TRUE(stopped) << stopped.error().to_string();
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
        codex::app_server::registry::reset_codex_shutdown_mark_for_tests();
        FakeClientTest::TearDown();
    }

    virtual std::shared_ptr<platform::shell::AppHandle> make_app() {
        recording = std::make_shared<RecordingAppHandle>(dir_.path());
        return recording;
    }

    // The scenario after "initialize": `rules`, and the threads "thread/read" answers from.
    void watched_scenario(json rules, json threads) {
        json extensions = json::array();
        for (auto name : codex::app_server::transport::process::required_protocol_extensions()) {
            extensions.push_back(std::string(name));
        }
        json all = json::array({codex::app_server::testing_support::rule(
            "initialize", json::array({{{"reply", {{"protocolExtensions", extensions}}}}}))});
        for (auto& r : rules) all.push_back(r);
        std::ofstream(layout_.runtime.storage_home / "fake-scenario.json")
            << json{{"rules", all}, {"threads", std::move(threads)}}.dump();
    }
    static json family() {
        return {{"root", json::object()},
                {"child", {{"parentThreadId", "root"}}},
                {"stranger", json::object()},
                {"other-child", {{"parentThreadId", "stranger"}}}};
    }
    // A rule that answers "drive/<name>" after sending `notifications` (each [method, params]).
    static json drive(const std::string& name, const std::vector<std::pair<std::string, json>>& notifications) {
        json actions = json::array();
        for (const auto& [method, params] : notifications) actions.push_back({{"notify", method}, {"params", params}});
        actions.push_back({{"reply", json::object()}});
        return codex::app_server::testing_support::rule("drive/" + name, actions);
    }

    Result<std::unique_ptr<codex::turns::watched_threads::WatchedThreadClaim>> acquire(const std::string& thread) {
        return on_caller(threads->acquire(session, thread));
    }
    // The app-server the session leases, as the follower reads from it.
    std::shared_ptr<codex::app_server::CodexAppServerClient> leased_client() {
        auto leased = on_caller(codex::app_server::registry::client_lifecycle::lease_codex_app_server_for_agent_chat_session(
            app, session));
        EXPECT_TRUE(leased) << leased.error().to_string();
        return leased ? leased->client : nullptr;
    }
    void send_drive(const std::string& name) {
        auto client = leased_client();
        ASSERT_TRUE(client);
        auto answered = on_caller(client->request("drive/" + name, json::object()));
        ASSERT_TRUE(answered) << answered.error().to_string();
    }
    // The chat stream run events of the recording handle, of one kind.
    std::vector<json> run_events(const std::string& event) {
        std::vector<json> out;
        if (!recording) return out;
        for (const auto& emitted : recording->emitted()) {
            if (emitted.event != "chat:stream") continue;
            auto payload = json::parse(emitted.payload_json, nullptr, false);
            if (payload.is_object() && payload.value("event", "") == event) out.push_back(payload);
        }
        return out;
    }

    std::shared_ptr<platform::async::ManualClock> global_clock = std::make_shared<platform::async::ManualClock>();
    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<RecordingAppHandle> recording;
    std::shared_ptr<platform::shell::AppHandle> app;
    std::shared_ptr<Registry> registry = std::make_shared<Registry>(*rt_);
    std::shared_ptr<ScriptedWatchedMapping> mapping = std::make_shared<ScriptedWatchedMapping>();
    std::shared_ptr<codex::turns::watched_threads::WatchedThreadRegistry> threads;
    const std::string session = "s-watched";
};

} // namespace tovalo::testing::watched
