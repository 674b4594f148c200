/*
 * Checks that the cached server URL and onboarding flag start absent and that each setter replaces
 * the earlier value. It also checks that the default factory supplies an HTTP client with a 10
 * second connect and a 30 second request timeout.
 */
#include "runtime/app_state.hpp"

#include "platform/net/http_client.hpp"
#include "runtime/auth0_state_store.hpp"

#include <gtest/gtest.h>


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
    // A stored false is a known answer and must stay distinct from absent, so it is compared with
    // a filled optional.
    EXPECT_EQ(state->get_onboarding_completed(), std::optional<bool>(false));
    state->set_onboarding_completed(true);
    EXPECT_EQ(state->get_onboarding_completed(), std::optional<bool>(true));
}

TEST(AppState, DefaultBuildsTheClientWithItsTwoTimeouts) {
    auto state = AppState::create_default();
    // The default factory can fail, so its result is checked before the double dereference that
    // reaches the state.
    ASSERT_TRUE(state) << state.error().to_string();
    ASSERT_TRUE((*state)->http_client());
    EXPECT_EQ((*state)->http_client()->options().connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ((*state)->http_client()->options().request_timeout, std::chrono::seconds(30));
    EXPECT_TRUE((*state)->auth0_state_store()->empty());
    EXPECT_EQ((*state)->get_server_url(), std::nullopt);
}

} // namespace
} // namespace tovalo::runtime
