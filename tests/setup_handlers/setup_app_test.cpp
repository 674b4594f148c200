#include "setup_handlers/setup_app.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/statics.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"
#include "tray/tray_controller.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::setup_handlers {
namespace {

using namespace std::chrono_literals;

class SetupAppTest : public testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        platform::log::capture_start();
        runtime::reset_bg_prefs_for_tests();
        platform::shell::reset_global_app_handle_for_tests();
        shell_ = std::make_shared<testing::FakeShell>(dir_.path());
        shell_->add_window("main");
        rt_ = testing::make_runtime();
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
    }
    void TearDown() override {
        rt_.reset();
        runtime::reset_bg_prefs_for_tests();
        platform::shell::reset_global_app_handle_for_tests();
        (void)platform::log::capture_take();
    }

    // Every step recorded in order; the critical phase registers the settings.
    SetupSteps scripted() {
        SetupSteps s;
        s.runtime = rt_.get();
        s.fatal = [this](std::string_view message) { fatal_.emplace_back(message); };
        s.critical_phase = [this](AppPtr app) -> platform::async::Task<Result<void>> {
            steps_.push_back("critical");
            app->manage(settings_);
            co_return Result<void>{};
        };
        s.outbox_startup_sweep = [this](AppPtr) { steps_.push_back("outbox"); };
        s.deferred_phase = [this](AppPtr) { steps_.push_back("deferred"); };
        s.start_listeners = [this](AppPtr) { steps_.push_back("listeners"); };
        s.start_attempt_cleanup = [this](AppPtr) { steps_.push_back("cleanup"); };
        return s;
    }

    std::string logs() { return platform::log::capture_peek(); }

    std::shared_ptr<testing::FakeShell> shell_;
    std::unique_ptr<platform::async::Runtime> rt_;
    std::shared_ptr<db_utils::SettingsRepository> settings_;
    std::vector<std::string> steps_;
    std::vector<std::string> fatal_;
};

TEST_F(SetupAppTest, RunsTheStepsInOrderAndLoadsExactlyTruePreferences) {
    ASSERT_TRUE(settings_->set_setting("minimize_to_tray_on_close", "true"));
    ASSERT_TRUE(settings_->set_setting("background_run_enabled", "TRUE"));
    ASSERT_TRUE(settings_->set_setting("show_notifications", "1"));
    ASSERT_TRUE(setup_app_with(shell_, scripted()));
    EXPECT_EQ(steps_, (std::vector<std::string>{"critical", "outbox", "deferred", "listeners", "cleanup"}));
    EXPECT_TRUE(fatal_.empty());
    EXPECT_EQ(platform::shell::global_app_handle(), shell_);
    EXPECT_EQ(runtime::bg_prefs_get(), (runtime::BgPrefs{.minimize_to_tray_on_close = true}));
    // No tray on this desktop: start-up goes on without one.
    EXPECT_NE(logs().find("The system tray is not available: "), std::string::npos);
    EXPECT_FALSE(shell_->try_state<tray::TrayController>());
    const auto log = logs();
    EXPECT_LT(log.find("Starting Tovalo Desktop application"), log.find("App identifier: app.tovalo.preview"));
}

TEST_F(SetupAppTest, AnEarlierPreferenceValueStays) {
    runtime::bg_prefs_init(runtime::BgPrefs{.launch_minimized = true});
    ASSERT_TRUE(settings_->set_setting("minimize_to_tray_on_close", "true"));
    ASSERT_TRUE(setup_app_with(shell_, scripted()));
    EXPECT_EQ(runtime::bg_prefs_get(), (runtime::BgPrefs{.launch_minimized = true}));
}

TEST_F(SetupAppTest, SlowPreferencesGiveAllFalseAndAWarning) {
    ASSERT_TRUE(settings_->set_setting("minimize_to_tray_on_close", "true"));
    auto steps = scripted();
    steps.preferences_limit = 50ms;
    steps.load_preferences = [](std::shared_ptr<db_utils::SettingsRepository>) -> platform::async::Task<runtime::BgPrefs> {
        co_await platform::async::sleep(10s);
        co_return runtime::BgPrefs{.minimize_to_tray_on_close = true};
    };
    ASSERT_TRUE(setup_app_with(shell_, std::move(steps)));
    EXPECT_EQ(runtime::bg_prefs_get(), runtime::BgPrefs{});
    EXPECT_NE(logs().find("Timed out loading background preferences; using defaults"), std::string::npos);
}

TEST_F(SetupAppTest, CriticalFailuresAreFatalAndStopEverythingAfter) {
    struct Case {
        bool hang;
        std::string message;
    };
    for (const auto& c : {Case{false, "CRITICAL: Critical initialization failed: " +
                                                  AppError::database_error("Failed to connect to database: gone").to_string()},
                          Case{true, "CRITICAL: Critical initialization timed out after 60 seconds"}}) {
        SCOPED_TRACE(c.message);
        steps_.clear();
        fatal_.clear();
        auto steps = scripted();
        steps.critical_limit = 50ms;
        const bool hang = c.hang;
        steps.critical_phase = [hang](AppPtr) -> platform::async::Task<Result<void>> {
            if (hang) co_await platform::async::sleep(10s);
            co_return std::unexpected(AppError::database_error("Failed to connect to database: gone"));
        };
        auto result = setup_app_with(shell_, std::move(steps));
        ASSERT_FALSE(result);
        EXPECT_EQ(fatal_, std::vector<std::string>{c.message});
        EXPECT_TRUE(steps_.empty());
        EXPECT_FALSE(runtime::bg_prefs_get());
    }
}

TEST_F(SetupAppTest, ALanguageFailureEndsStartUpBeforeTheDeferredPhase) {
    auto steps = scripted();
    // Nothing registered: the language cannot read its preference.
    steps.critical_phase = [](AppPtr) -> platform::async::Task<Result<void>> { co_return Result<void>{}; };
    auto result = setup_app_with(shell_, std::move(steps));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().to_string().find("The desktop database is not ready."), std::string::npos);
    EXPECT_TRUE(steps_.empty());
    EXPECT_TRUE(fatal_.empty());
}

} // namespace
} // namespace tovalo::setup_handlers
