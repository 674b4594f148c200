// A bridge test with the program around it: a real settings table, the
// program's global application handle, short bridge waits, and the scripted
// extension client as a child process. The bridge is stopped after each test.
#pragma once

#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "db_utils/settings_repository.hpp"
#include "fakes/browser_extension_client/launcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "services/browser/bridge_env.hpp"
#include "services/browser/lifecycle/lifecycle.hpp"
#include "support/hang_guard.hpp"
#include "support/recording_app_handle.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::testing {

// The base class is built first, so the folders' variables are set before SetUp() runs. A fixture
// that overrides SetUp() or TearDown() has to call these versions itself, because the test
// framework calls only the most derived one.
class BridgeAppEnvTest : public BridgeEnvTest {
protected:
    void SetUp() override {
        using namespace std::chrono_literals;
        const auto db = root() / "appdata.db";
        // A failed assertion in SetUp() skips the test body, but TearDown() still runs.
        ASSERT_TRUE(platform::sql::create_database_file(db));
        pool_ = MUST(platform::sql::Pool::connect(db, platform::sql::app_pool_options()));
        ASSERT_TRUE(db_utils::migration_utils::execute_script_in_transaction(
            *pool_, db_utils::migration_system::kConsolidatedSchema));
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        app_ = std::make_shared<RecordingAppHandle>(root());
        // The handle and the test share one repository, so switch_setting() changes what code
        // reached through the handle reads.
        app_->manage<db_utils::SettingsRepository>(settings_);
        platform::shell::reset_global_app_handle_for_tests();
        ASSERT_TRUE(platform::shell::set_global_app_handle(app_));
        services::browser::lifecycle::set_bridge_timings(services::browser::lifecycle::BridgeTimings{40ms, 1s, 5s});
    }
    void TearDown() override {
        // The bridge stops first, while the application handle, the settings and the environment
        // are still in place.
        EXPECT_TRUE(run(services::browser::lifecycle::stop_browser_bridge()));
        services::browser::lifecycle::set_bridge_timings(services::browser::lifecycle::BridgeTimings{});
        platform::shell::reset_global_app_handle_for_tests();
    }

    // Calls that wait for the extension child end when it has answered,
    // however long load makes that.
    template <class T>
    T run(platform::async::Task<T> task) {
        // This blocks the test's thread until the task ends. Running past the guard turns into an
        // exception, so the test fails instead of hanging.
        auto r = platform::async::block_on(platform::async::Runtime::global(), std::move(task), kHangGuard);
        if (!r) throw std::runtime_error("task did not finish: " + r.error().message());
        return std::move(*r);
    }
    void switch_setting(std::string_view value) {
        // A failed assertion leaves only this helper; the calling test goes on.
        ASSERT_TRUE(settings_->set_setting(services::browser::lifecycle::kBridgeEnabledKey, value));
    }
    std::filesystem::path socket_path() const { return bridge_dir() / "bridge.sock"; }
    FakeExtensionClient extension(std::vector<std::string> args) {
        // The fixed options come first and the test's own follow. The output path is the same for
        // each client, so two clients in one test would name the same file.
        std::vector<std::string> all{"--socket", socket_path().string(), "--secret", (bridge_dir() / "ipc-secret").string()};
        all.insert(all.end(), args.begin(), args.end());
        return FakeExtensionClient(TOVALO_FAKE_BROWSER_EXTENSION, all, root() / "client.out");
    }

    // The commands the extension took, as the bridge handed them over.
    static std::vector<nlohmann::json> commands_taken(const std::string& output) {
        std::vector<nlohmann::json> commands;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("reply ")) continue;
            // The prefix `reply ` is six characters long, so the JSON starts at index 6. With
            // exceptions off, bad JSON gives a value that is not an object and is skipped. For
            // example, `reply {"command":{"id":1}}` adds `{"id":1}`, while a null command adds
            // nothing.
            nlohmann::json reply = nlohmann::json::parse(line.substr(6), nullptr, false);
            if (reply.is_object() && reply.contains("command") && reply["command"].is_object())
                commands.push_back(reply["command"]);
        }
        return commands;
    }

    // Both variables are set before SetUp() and restored after TearDown(), once the shared objects
    // declared below them have been released.
    ScopedEnv owner_{"TOVALO_BROWSER_BRIDGE_OWNER", "1"};
    ScopedEnv no_disable_{"TOVALO_DISABLE_BROWSER_BRIDGE", nullptr};
    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::shared_ptr<RecordingAppHandle> app_;
};

} // namespace tovalo::testing
