// The activity signal's consent and installation id in a real settings
// table, and the record of the last successful agent turn.
#include "services/activity_signal/activity_signal.hpp"

#include "support/db_test.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/clock.hpp"
#include "platform/log/log.hpp"
#include "support/hang_guard.hpp"
#include "support/recording_app_handle.hpp"
#include "platform/async/runtime.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::activity_signal {
namespace {

using namespace std::chrono_literals;

// Fixture joining a database-backed settings table, an app handle and a runtime. The test and the
// app handle share one repository, so what save_consent writes through the app can be read back
// with setting().
class ActivitySignalTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        // save_consent reaches the repository through the app handle; with none managed there it
        // fails with a database error, as a later test shows.
        app->manage<db_utils::SettingsRepository>(settings);
    }
    // rt is declared first and so destroyed last, after app and settings; shutting it down here
    // comes ahead of the destruction of both.
    void TearDown() override { rt.shutdown(); }

    // There are two layers of outcome: an empty outer result means the wait ran into kHangGuard
    // and throws, while the inner Result is the save's own success or error and goes back to the
    // test.
    Result<void> save(bool allowed) {
        auto r = platform::async::block_on(rt, save_consent(app, allowed, &rt), tovalo::testing::kHangGuard);
        if (!r) throw std::runtime_error("save did not finish");
        return *r;
    }
    std::optional<std::string> setting(std::string_view key) { return MUST(settings->get_setting(key)); }

    platform::async::Runtime rt{platform::async::Runtime::Options{2, 2, nullptr}};
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    std::shared_ptr<db_utils::SettingsRepository> settings;
};

TEST_F(ActivitySignalTest, OnlyTheExactStoredTextsCount) {
    struct Case {
        // nullopt means no stored row: the loop deletes the key for it instead of writing a text.
        std::optional<std::string> stored;
        ActivitySignalConsent expected;
    } cases[] = {
        {std::nullopt, ActivitySignalConsent::Undecided},
        {"allowed", ActivitySignalConsent::Allowed},
        {"declined", ActivitySignalConsent::Declined},
        {"Allowed", ActivitySignalConsent::Undecided},
        {"DECLINED", ActivitySignalConsent::Undecided},
        {" allowed", ActivitySignalConsent::Undecided},
        {"allowed\n", ActivitySignalConsent::Undecided},
        {"undecided", ActivitySignalConsent::Undecided},
        {"", ActivitySignalConsent::Undecided},
    };
    for (const auto& c : cases) {
        if (c.stored) MUST(settings->set_setting(kConsentKey, *c.stored));
        else MUST(settings->delete_setting(kConsentKey));
        // An unrecognised text is not an error: the read still succeeds and yields Undecided, so
        // case, spaces and a trailing newline all matter.
        auto consent = read_consent(*settings);
        ASSERT_TRUE(consent);
        EXPECT_EQ(*consent, c.expected) << (c.stored ? *c.stored : "(absent)");
    }
}

TEST_F(ActivitySignalTest, AllowingKeepsTheInstallIdAndDecliningForgetsIt) {
    ASSERT_TRUE(save(true));
    EXPECT_EQ(setting(kConsentKey), "allowed");
    const auto first_id = setting(kInstallIdKey);
    ASSERT_TRUE(first_id);
    // This is the shape of a UUID in text form: 8-4-4-4-12 digits and four hyphens make 36
    // characters. Index 14 (8+1+4+1) starts the third group, where the version digit stands.
    EXPECT_EQ(first_id->size(), 36u);
    EXPECT_EQ((*first_id)[14], '4');

    ASSERT_TRUE(save(true));
    EXPECT_EQ(setting(kInstallIdKey), first_id);

    // Planted by hand so that declining has a last-sent day to delete.
    MUST(settings->set_setting(kLastSentDayKey, "2024-05-30"));
    ASSERT_TRUE(save(false));
    EXPECT_EQ(setting(kConsentKey), "declined");
    EXPECT_FALSE(setting(kInstallIdKey));
    EXPECT_FALSE(setting(kLastSentDayKey));

    ASSERT_TRUE(save(true));
    const auto second_id = setting(kInstallIdKey);
    ASSERT_TRUE(second_id);
    // The old id was deleted on declining, so allowing again has to make a new one.
    EXPECT_NE(second_id, first_id);
}

TEST_F(ActivitySignalTest, TheFirstFailingStepEndsTheSave) {
    MUST(settings->set_setting(kInstallIdKey, "kept-id"));
    // The trigger aborts only the insert of the consent key, so deletions of other keys still go
    // through and the save fails at its consent write.
    exec("CREATE TRIGGER refuse_consent BEFORE INSERT ON app_settings WHEN NEW.key = 'activity_signal.consent' "
         "BEGIN SELECT RAISE(ABORT, 'consent refused'); END");
    auto declined = save(false);
    ASSERT_FALSE(declined);
    EXPECT_NE(declined.error().to_string().find("consent refused"), std::string::npos) << declined.error().to_string();
    // The deletions before the failing write stay done.
    EXPECT_FALSE(setting(kInstallIdKey));
    EXPECT_FALSE(setting(kConsentKey));
}

TEST_F(ActivitySignalTest, WithoutTheSettingsRepositoryTheDatabaseIsNotReady) {
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    auto r = platform::async::block_on(rt, save_consent(bare, true, &rt), tovalo::testing::kHangGuard);
    ASSERT_TRUE(r);
    // The wait finished, hence the assertion before this one; the failure is in the save's own
    // result.
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), AppError::database_error("The desktop database is not ready."));
}

TEST(AgentTurns, RecordTheUtcDayOfTheLastSuccessfulTurn) {
    // The turn state and the global clock outlive a single test, so the state is reset at both
    // ends and the clock is taken out again before leaving.
    reset_turn_state_for_tests();
    EXPECT_FALSE(last_successful_turn_day());
    // 23:59:59 UTC on 2024-05-30: already the next day in UTC+1, still this one in UTC.
    auto clock = std::make_shared<platform::async::ManualClock>(platform::async::Clock::WallTime{
        std::chrono::sys_days{std::chrono::year{2024} / 5 / 30} + 23h + 59min + 59s});
    platform::async::Runtime::set_global_clock_for_tests(clock);
    note_successful_agent_turn();
    EXPECT_EQ(last_successful_turn_day(), "2024-05-30");
    // One second carries 23:59:59 to 00:00:00 of the next UTC day, so the second turn is recorded
    // under the 31st.
    clock->advance(1s);
    note_successful_agent_turn();
    EXPECT_EQ(last_successful_turn_day(), "2024-05-31");
    // The counter runs across days: one turn on each side of midnight gives 2.
    EXPECT_EQ(agent_turns_signalled(), 2u);
    platform::async::Runtime::set_global_clock_for_tests(nullptr);
    reset_turn_state_for_tests();
}

TEST(DailyUsageSignal, DoesNotRunOnThisPlatform) {
    // Capturing has to begin before the call. The comparison covers the whole captured text, so
    // any further log line would fail it too.
    platform::log::capture_start();
    start_daily_usage_signal();
    EXPECT_EQ(platform::log::capture_take(),
              "INFO app::services::activity_signal: Daily usage signal is not available on this platform\n");
}

} // namespace
} // namespace tovalo::services::activity_signal
