#include "runtime/app_state.hpp"
#include "utils/statics/process_statics.hpp"

#include "platform/net/http_client.hpp"
#include "runtime/auth0_state_store.hpp"
#include "utils/locking/manager.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tovalo::runtime {
namespace {

TEST(AppState, CachesStartAbsentAndKeepTheLastValue) {
    auto state = AppState::create(nullptr);
    EXPECT_EQ(state->get_server_url(), std::nullopt);
    EXPECT_EQ(state->get_onboarding_completed(), std::nullopt);
    ASSERT_TRUE(state->auth0_state_store());
    EXPECT_TRUE(state->auth0_state_store()->empty());

    state->set_server_url("https://eu.example.test");
    EXPECT_EQ(state->get_server_url(), "https://eu.example.test");
    state->set_server_url("https://us.example.test");
    EXPECT_EQ(state->get_server_url(), "https://us.example.test");

    state->set_onboarding_completed(false);
    EXPECT_EQ(state->get_onboarding_completed(), std::optional<bool>(false));
    state->set_onboarding_completed(true);
    EXPECT_EQ(state->get_onboarding_completed(), std::optional<bool>(true));
}

TEST(AppState, DefaultBuildsTheClientWithItsTwoTimeouts) {
    auto state = AppState::create_default();
    ASSERT_TRUE(state) << state.error().to_string();
    ASSERT_TRUE((*state)->http_client());
    EXPECT_EQ((*state)->http_client()->options().connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ((*state)->http_client()->options().request_timeout, std::chrono::seconds(30));
    EXPECT_TRUE((*state)->auth0_state_store()->empty());
    EXPECT_EQ((*state)->get_server_url(), std::nullopt);
}

TEST(BgPrefs, FilledOnceThenUpdatedInPlace) {
    reset_bg_prefs_for_tests();
    bg_prefs_update(BgPrefs{true, true, true, true, true});
    EXPECT_EQ(bg_prefs_get(), std::nullopt); // an update before the fill does nothing

    const BgPrefs loaded{true, false, false, true, true};
    EXPECT_TRUE(bg_prefs_init(loaded));
    EXPECT_FALSE(bg_prefs_init(BgPrefs{}));
    EXPECT_EQ(bg_prefs_get(), loaded);

    const BgPrefs changed{false, true, false, false, false};
    bg_prefs_update(changed);
    EXPECT_EQ(bg_prefs_get(), changed);
    reset_bg_prefs_for_tests();
}

TEST(FileLockManagerCell, SecondSetStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    reset_file_lock_manager_for_tests();
    EXPECT_EQ(file_lock_manager(), nullptr);
    EXPECT_DEATH(
        {
            set_file_lock_manager(utils::locking::FileLockManager::create());
            set_file_lock_manager(utils::locking::FileLockManager::create());
        },
        "Failed to set FILE_LOCK_MANAGER");
}

} // namespace
} // namespace tovalo::runtime
