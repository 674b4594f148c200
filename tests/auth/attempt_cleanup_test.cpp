/*
 * Drives a state store on a manual clock across the age limit, so both sides of it are checked
 * without waiting.
 */
#include "auth/attempt_cleanup.hpp"

#include "platform/async/clock.hpp"
#include "runtime/auth0_state_store.hpp"

#include <gtest/gtest.h>

namespace tovalo::auth {
namespace {

using namespace std::chrono_literals;

TEST(Auth0StateStore, TheCleanUpRemovesAttemptsThirtyMinutesOld) {
    auto clock = std::make_shared<platform::async::ManualClock>();
    auto store = runtime::Auth0StateStore::create(clock);
    store->store_attempt("old", "v", "c", "u");
    clock->advance(30min - 1s);
    ASSERT_TRUE(cleanup_old_attempts(*store));
    EXPECT_TRUE(store->get_attempt("old")) << "29 min 59 s old";
    // This second brings the age from 29:59 to 30:00. The limit itself counts as too old, so the
    // same call now removes what it kept before.
    clock->advance(1s);
    ASSERT_TRUE(cleanup_old_attempts(*store));
    EXPECT_FALSE(store->get_attempt("old")) << "exactly 30 min old";

    // Dated ahead of the clock (the clock was set back): stays.
    store->store_attempt("ahead", "v", "c", "u");
    clock->set_wall(clock->wall_now() - 1h);
    ASSERT_TRUE(cleanup_old_attempts(*store));
    EXPECT_TRUE(store->get_attempt("ahead"));
}

} // namespace
} // namespace tovalo::auth
