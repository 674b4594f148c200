// Codex profiles over a real database and real profile folders, on a fake
// shell whose app-server registry starts the scripted fake app-server in each
// profile's own home. The registry's tasks run on the actor runtime; the
// sign-in's waiting task runs on the global runtime, whose clock the test
// moves.
#pragma once

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/lifecycle_fixture.hpp"
#include "agents/codex/app_server/registry/shutdown.hpp"
#include "agents/codex/app_server/registry/registered_clients.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/sql/sql.hpp"
#include "support/fake_shell.hpp"
#include "utils/ids/uuid.hpp"

#include <fstream>

namespace tovalo::agents::codex::auth::profile_testing {

using json = nlohmann::json;
using namespace std::chrono_literals;
using app_server::registry::lifecycle_testing::LifecycleRegistry;
using app_server::testing_support::rule;

class CodexProfileFixture : public app_server::testing_support::FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        app_server::registry::reset_codex_shutdown_mark_for_tests();
        platform::async::Runtime::set_global_clock_for_tests(global_clock_);
        const auto db = dir_.path() / "appdata.db";
        ASSERT_TRUE(platform::sql::create_database_file(db));
        auto pool = platform::sql::Pool::connect(db, platform::sql::app_pool_options());
        ASSERT_TRUE(pool) << pool.error().to_string();
        pool_ = *pool;
        ASSERT_TRUE(db_utils::migration_utils::execute_script_in_transaction(
            *pool_, db_utils::migration_system::kConsolidatedSchema));
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        shell_->manage<db_utils::SettingsRepository>(settings_);
        registry_->start = LifecycleRegistry::Start::Fake;
        shell_->manage<app_server::registry::CodexAppServerRegistry>(registry_);
    }
    void TearDown() override {
        auto clients = on_actor_runtime(app_server::testing_support::registered_clients(registry_));
        for (auto& c : clients) c->kill_process();
        (void)on_actor_runtime(app_server::registry::shutdown::shutdown_registered_clients(
            registry_, app_server::registry::shutdown::Selection{}));
        // Detached registry work ends before the runtimes do; the shell keeps one reference.
        EXPECT_TRUE(tovalo::testing::eventually([&] { return registry_.use_count() <= 2; }));
        FakeClientTest::TearDown();
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
        app_server::registry::reset_codex_shutdown_mark_for_tests();
        app_server::registry::set_active_turns_probe({});
    }

    // A new profile row; its id is fresh in every test, since the sign-in
    // attempts and the details cache live as long as the process.
    std::string add_profile(std::string_view status, std::int64_t created_at = 1) {
        std::string id = utils::ids::new_v4_uuid();
        exec("INSERT INTO codex_profiles (profile_id, status, created_at, updated_at) VALUES ($1, $2, $3, $3)",
             {id, std::string(status), created_at});
        return id;
    }
    void exec(std::string_view sql, const platform::sql::Params& params = {}) {
        auto r = pool_->execute(sql, params);
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }
    std::optional<db_utils::CodexProfile> row(const std::string& id) {
        auto r = settings_->get_codex_profile(id);
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }
    std::filesystem::path home_of(const std::string& id) const {
        return shell_->directories().local_data / "codex" / "profiles" / id / "home";
    }
    auth::owned_runtime::AppOwnedCodexRuntime runtime_of(const std::string& id) {
        auto runtime = auth::owned_runtime::AppOwnedCodexRuntime::for_profile(*shell_, id);
        EXPECT_TRUE(runtime);
        return *runtime;
    }
    // The scenario of the fake that starts in the profile's home; records are
    // read from there too.
    void scenario_for(const std::string& id, json rules) {
        std::filesystem::create_directories(home_of(id));
        layout_.runtime.storage_home = home_of(id);
        scenario(std::move(rules));
    }
    // The client registered for the profile's runtime.
    std::shared_ptr<app_server::CodexAppServerClient> live_client(const std::string& id) {
        return on_actor_runtime(registry_->live_client_for_runtime(runtime_of(id).pair()));
    }
    // Asks the profile's fake, through its live client, to run the cue's rule.
    void cue(const std::string& id, std::string which) {
        auto client = live_client(id);
        ASSERT_TRUE(client);
        (void)on_caller(client->request("fake/cue", json{{"which", std::move(which)}}));
    }
    static json cue_rule(std::string which, json actions) {
        // A braced single action arrives as the action itself.
        if (!actions.is_array()) actions = json::array({std::move(actions)});
        actions.push_back({{"reply", json::object()}});
        return {{"method", "fake/cue"}, {"params", {{"which", std::move(which)}}}, {"actions", std::move(actions)}};
    }

    template <class T>
    static std::string error_text(const Result<T>& r) {
        return r ? std::string("(success)") : r.error().to_string();
    }

    std::shared_ptr<platform::async::ManualClock> global_clock_ = std::make_shared<platform::async::ManualClock>();
    std::shared_ptr<tovalo::testing::FakeShell> shell_ = tovalo::testing::FakeShell::create(dir_.path() / "app");
    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::shared_ptr<LifecycleRegistry> registry_ = std::make_shared<LifecycleRegistry>(*rt_);
};

} // namespace tovalo::agents::codex::auth::profile_testing
