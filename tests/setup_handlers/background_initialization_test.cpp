/*
 * Runs the deferred start-up phase against a fake shell, a test database and scripted neighbours,
 * and checks which steps ran and in what order. The fixture hands state, tokens and settings to
 * the shell, where the phase can find them, and the scripted steps append their names to one
 * shared list. Most tests run the phase to its end and then compare that list; the last one starts
 * it in the background and moves a manual clock. The file lock cell and the log capture belong to
 * the process, so the fixture resets them around each test.
 */
#include "setup_handlers/background_initialization.hpp"

#include "auth/token_manager.hpp"
#include "commands/application/main_window.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "runtime/app_state.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/fake_secret_store.hpp"
#include "support/fake_shell.hpp"
#include "utils/locking/manager.hpp"
#include "utils/statics/process_statics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace tovalo::setup_handlers {
namespace {

using namespace std::chrono_literals;
using app_setup::AppPtr;

class DeferredPhaseTest : public testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        platform::log::capture_start();
        // A value left in this process-wide cell by an earlier test would end the phase after
        // "warm_up", as AFileLockCellSetWithoutRegistrationEndsThePhase shows.
        utils::statics::reset_file_lock_manager_for_tests();
        shell_ = std::make_shared<testing::FakeShell>(dir_.path());
        state_ = runtime::AppState::create(nullptr);
        tokens_ = auth::TokenManager::create(std::make_shared<tovalo::testing::FakeSecretStore>());
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
        // The phase is given only the shell and its steps, so these three must be managed before
        // it runs. The fixture keeps its own pointers to prepare and inspect them.
        shell_->manage(state_);
        shell_->manage(tokens_);
        shell_->manage(settings_);
        rt_ = testing::make_runtime();
    }
    void TearDown() override {
        // Members are destroyed in reverse order of declaration, so without this reset calls_ and
        // mutex_ would go before the runtime whose tasks reach them through the step lambdas.
        rt_.reset();
        utils::statics::reset_file_lock_manager_for_tests();
        (void)platform::log::capture_take();
    }

    // Steps run on the runtime while a test may be polling calls(), hence the lock on both sides.
    void record(std::string step) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(step));
    }

    // The neighbours as a signed-out program with a selected server.
    app_setup::DeferredSteps scripted() {
        // The lambdas hold a bare this, so the steps must not outlive the fixture. restored_ and
        // selected_ are read when a step runs, not when it is built.
        app_setup::DeferredSteps s;
        s.runtime = rt_.get();
        // Succeeds without a value and records nothing, so the bridge shows up in the log only and
        // not in the expected lists.
        s.start_browser_bridge = [](AppPtr) -> platform::async::Task<Result<std::optional<nlohmann::json>>> {
            co_return std::optional<nlohmann::json>{};
        };
        s.cleanup_uploads = [this](std::filesystem::path) -> platform::async::Task<Result<void>> {
            record("uploads");
            co_return Result<void>{};
        };
        s.restore_sign_in = [this](AppPtr) -> platform::async::Task<bool> {
            record("restore");
            co_return restored_;
        };
        s.warm_up = [this](AppPtr) { record("warm_up"); };
        s.schedule_backups = [this](AppPtr) { record("backups"); };
        s.server_url_override = [] { return std::optional<std::string>{}; };
        s.selected_server_url = [this](AppPtr) -> platform::async::Task<std::optional<std::string>> {
            co_return selected_;
        };
        s.ensure_fresh_token = [this](AppPtr, std::chrono::seconds margin) -> platform::async::Task<Result<void>> {
            // The margin becomes part of the entry, so the expected list pins its value too: 300
            // seconds gives "ensure_fresh:300".
            record("ensure_fresh:" + std::to_string(margin.count()));
            co_return Result<void>{};
        };
        s.emit_token_refreshed = [this](platform::shell::AppHandle&, std::string_view) { record("emit"); };
        s.reinitialize_api_clients = [this](AppPtr, std::string url) -> platform::async::Task<Result<void>> {
            record("api_clients:" + url);
            co_return Result<void>{};
        };
        s.initialize_connection = [this](AppPtr) -> platform::async::Task<Result<void>> {
            record("device_link");
            co_return Result<void>{};
        };
        return s;
    }

    // Calls the task itself, not start_background_initialization, whose wait for the first window
    // has its own test below.
    std::vector<std::string> run_phase() {
        testing::run(*rt_, background_initialization_task(shell_, scripted()));
        return calls_;
    }
    std::string logs() { return platform::log::capture_peek(); }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::shared_ptr<testing::FakeShell> shell_;
    std::shared_ptr<runtime::AppState> state_;
    std::shared_ptr<auth::TokenManager> tokens_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::unique_ptr<platform::async::Runtime> rt_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
    bool restored_ = false;
    std::optional<std::string> selected_ = std::string("https://eu.example.test");
};

TEST_F(DeferredPhaseTest, SignedOutRunsEveryStepWithoutRefreshOrEvent) {
    // restored_ is false here, so neither "ensure_fresh" nor "emit" may stand between "backups"
    // and "api_clients".
    EXPECT_EQ(run_phase(), (std::vector<std::string>{"uploads", "restore", "warm_up", "backups",
                                                     "api_clients:https://eu.example.test", "device_link"}));
    EXPECT_EQ(state_->get_server_url(), "https://eu.example.test");
    EXPECT_TRUE(shell_->try_state<utils::locking::FileLockManager>());
    // The process-wide cell and the shell must hand out the same lock manager, not two equal ones.
    EXPECT_EQ(utils::statics::file_lock_manager(), shell_->try_state<utils::locking::FileLockManager>());
    const auto log = logs();
    // Named with what switches it on in this build, which has no settings page.
    EXPECT_NE(log.find("Chrome browser bridge is disabled; skipping startup. To switch it on: with Tovalo stopped, "
                       "run: sqlite3 "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("File lock manager initialized (deferred phase)"), std::string::npos);
    EXPECT_NE(log.find("Background initialization completed"), std::string::npos);
}

TEST_F(DeferredPhaseTest, ARestoredTokenIsKeptFreshWithTheMarginThenAnnounced) {
    restored_ = true;
    // restored_ only scripts the step's answer and stores no token, so the token is put into the
    // manager by hand.
    testing::run(*rt_, tokens_->set(std::string("restored.jwt.token")));
    EXPECT_EQ(run_phase(), (std::vector<std::string>{"uploads", "restore", "warm_up", "backups", "ensure_fresh:300",
                                                     "emit", "api_clients:https://eu.example.test", "device_link"}));
}

TEST_F(DeferredPhaseTest, WithoutAServerUrlThePhaseEndsBeforeClientsAndLink) {
    selected_.reset();
    restored_ = true;
    EXPECT_EQ(run_phase(), (std::vector<std::string>{"uploads", "restore", "warm_up", "backups"}));
    EXPECT_FALSE(state_->get_server_url());
    const auto log = logs();
    EXPECT_NE(log.find("No selected server URL or saved region found; skipping API client initialization"),
              std::string::npos);
    // This line is logged by a run that reaches the end, so its absence shows that the phase
    // returned early.
    EXPECT_EQ(log.find("Background initialization completed"), std::string::npos);
}

TEST_F(DeferredPhaseTest, KnownValuesFillOnlyMissingSettings) {
    state_->set_server_url("https://us.example.test");
    state_->set_onboarding_completed(true);
    // The stored "false" contradicts the true in the state on purpose: a setting that exists is
    // kept, even when the state knows another value.
    ASSERT_TRUE(settings_->set_setting("onboarding_completed", "false"));
    run_phase();
    // Nothing was stored under this key, so it is filled from the state. The value is the state's
    // "us" address, not the "eu" one that selected_ would give.
    EXPECT_EQ(settings_->get_setting("selected_server_url").value(), "https://us.example.test");
    EXPECT_EQ(settings_->get_setting("onboarding_completed").value(), "false");
}

TEST_F(DeferredPhaseTest, AFileLockCellSetWithoutRegistrationEndsThePhase) {
    // Only the cell is filled; the shell knows of no manager. The phase then fails to set the
    // cell, and as that step lies between "warm_up" and "backups", the list ends at "warm_up".
    utils::statics::set_file_lock_manager(utils::locking::FileLockManager::create());
    EXPECT_EQ(run_phase(), (std::vector<std::string>{"uploads", "restore", "warm_up"}));
    EXPECT_NE(logs().find("Failed to set FILE_LOCK_MANAGER"), std::string::npos);
    EXPECT_FALSE(shell_->try_state<utils::locking::FileLockManager>());
}

TEST_F(DeferredPhaseTest, AnOverrideWinsAndIsNotStored) {
    auto steps = scripted();
    // selected_ still holds the "eu" address, so both sources have an answer and the override has
    // to win over it.
    steps.server_url_override = [] { return std::optional<std::string>("http://127.0.0.1:9"); };
    testing::run(*rt_, background_initialization_task(shell_, std::move(steps)));
    EXPECT_EQ(state_->get_server_url(), "http://127.0.0.1:9");
    // Entries 0 to 3 are "uploads", "restore", "warm_up" and "backups", so the API clients are
    // entry 4. A shorter list makes at() throw, which fails the test.
    EXPECT_EQ(calls_.at(4), "api_clients:http://127.0.0.1:9");
    EXPECT_NE(logs().find("Using transient server URL override from environment during startup: http://127.0.0.1:9"),
              std::string::npos);
}

// Nothing of the phase is needed for the first window: it begins once the
// page has revealed the window, once the reveal fallback's delay has passed
// without that, or at once when the window is to stay in the tray.
TEST_F(DeferredPhaseTest, BeginsOnceTheFirstWindowIsShown) {
    enum class Then { PageReveals, FallbackDelayPasses, LaunchedMinimized };
    for (const Then then : {Then::PageReveals, Then::FallbackDelayPasses, Then::LaunchedMinimized}) {
        SCOPED_TRACE(static_cast<int>(then));
        // These are process-wide: a window revealed in one pass would open the gate at once in the
        // next.
        commands::application::reset_main_window_revealed_for_tests();
        utils::statics::reset_bg_prefs_for_tests();
        utils::statics::reset_file_lock_manager_for_tests();
        if (then == Then::LaunchedMinimized) {
            utils::statics::bg_prefs_init(utils::statics::BgPrefs{.background_run_enabled = true, .launch_minimized = true});
        }
        auto clock = std::make_shared<platform::async::ManualClock>();
        // The assignment destroys the runtime before it, and scripted() copies the raw pointer, so
        // the steps must be built after this line.
        rt_ = testing::make_runtime(clock);
        {
            std::lock_guard lock(mutex_);
            calls_.clear();
        }
        start_background_initialization(shell_, scripted());
        if (then != Then::LaunchedMinimized) {
            // Asleep at the gate until its bound: nothing of the phase has run.
            ASSERT_TRUE(testing::eventually([&] { return rt_->manual_sleepers() >= 1; }));
            EXPECT_TRUE(calls().empty());
            if (then == Then::PageReveals) {
                // The clock stands still in this case, so only the reveal can open the gate.
                commands::application::reveal_main_window(*shell_->add_window(std::string(platform::shell::kMainWindowLabel)));
            } else {
                // No window is revealed in this case, so only the passing of the delay can open
                // the gate.
                clock->advance(commands::application::kRevealFallbackDelay);
            }
        }
        // Six is the length of the full signed-out list, from "uploads" to "device_link".
        ASSERT_TRUE(testing::eventually([&] { return calls().size() == 6; })) << ::testing::PrintToString(calls());
        EXPECT_EQ(calls().front(), "uploads");
        // Ends the tasks of this pass, so that none can write into the list of the next.
        rt_.reset();
    }
    commands::application::reset_main_window_revealed_for_tests();
    utils::statics::reset_bg_prefs_for_tests();
}

} // namespace
} // namespace tovalo::setup_handlers
