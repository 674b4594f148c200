// The watched-thread registry: shared entries and their claims, the stop
// signal of the entry's follower, the turn bookkeeping and the write checks
// of the live timeline writers.
#include "agents/codex/turns/watched_threads/registry.hpp"

#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::turns::watched_threads {
namespace {

using namespace std::chrono_literals;

class WatchedThreadRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { platform::async::Runtime::set_global_clock_for_tests(clock); }
    void TearDown() override { platform::async::Runtime::set_global_clock_for_tests(nullptr); }

    // A registered pair, as the first acquire leaves it: one claim, its follower's receiver.
    platform::async::WatchReceiver<bool> registered(const std::string& session, const std::string& thread) {
        auto [sender, receiver] = platform::async::watch_channel<bool>(false);
        EXPECT_TRUE(registry->acquire_watched_thread(WatchedThreadKey{session, thread}, std::move(sender)));
        return std::move(receiver);
    }

    tovalo::testing::TempDir dir;
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir.path());
    std::shared_ptr<WatchedThreadRegistry> registry = std::make_shared<WatchedThreadRegistry>(app);
};

// The follower was told to end: the value became true or the sender went.
bool told_to_stop(platform::async::WatchReceiver<bool>& stop) {
    if (stop.borrow()) return true;
    auto rt = tovalo::testing::make_runtime();
    auto changed = platform::async::block_on(*rt, stop.changed(), tovalo::testing::kHangGuard);
    return changed && (!*changed || stop.borrow());
}

TEST_F(WatchedThreadRegistryTest, AcquiresOfOnePairShareOneEntryAndTheLastReleaseStopsIt) {
    auto stop = registered("s1", "t1");
    auto first = registry->claim_for({"s1", "t1"});
    // A second acquire of the same pair is counted; its own sender is dropped.
    auto [second_sender, second_receiver] = platform::async::watch_channel<bool>(false);
    EXPECT_FALSE(registry->acquire_watched_thread({"s1", "t1"}, std::move(second_sender)));
    auto second = registry->claim_for({"s1", "t1"});
    EXPECT_EQ(registry->claims_of("s1", " t1 "), 2u);
    auto rt = tovalo::testing::make_runtime();
    auto closed = platform::async::block_on(*rt, second_receiver.changed(), tovalo::testing::kHangGuard);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(*closed);

    first.reset();
    EXPECT_EQ(registry->claims_of("s1", "t1"), 1u);
    EXPECT_FALSE(stop.has_changed());
    second.reset();
    EXPECT_EQ(registry->claims_of("s1", "t1"), std::nullopt);
    EXPECT_TRUE(told_to_stop(stop));
    EXPECT_FALSE(registry->timeline_is_registered("s1", "t1", "t1", "t1"));
}

TEST_F(WatchedThreadRegistryTest, TurnBookkeeping) {
    auto stop = registered("s1", "t1");
    auto claim = registry->claim_for({"s1", "t1"});
    // No key, a blank turn or an unknown pair begins nothing.
    EXPECT_FALSE(registry->begin_turn("s1", " ", "u1"));
    EXPECT_FALSE(registry->begin_turn("s1", "t1", " "));
    EXPECT_FALSE(registry->begin_turn("s1", "t2", "u1"));

    const auto started = clock->wall_now();
    ASSERT_TRUE(registry->begin_turn("s1", "t1", " u1 "));
    const auto started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count();
    EXPECT_EQ(registry->active_started_at("s1", "t1", "t1"), started_ms);
    // The active turn begins again and keeps its start; another is refused.
    clock->advance(3s);
    EXPECT_TRUE(registry->begin_turn("s1", "t1", "u1"));
    EXPECT_EQ(registry->active_started_at("s1", "t1", "t1"), started_ms);
    EXPECT_FALSE(registry->begin_turn("s1", "t1", "u2"));
    EXPECT_EQ(registry->active_turn_id("s1", "t1"), "u1");
    // The start is only told for the thread's own run.
    EXPECT_EQ(registry->active_started_at("s1", "t1", "t2"), std::nullopt);

    // Settling or abandoning another turn changes nothing.
    registry->settle_turn("s1", "t1", "u2");
    EXPECT_FALSE(registry->abandon_turn("s1", "t1", "u2"));
    EXPECT_EQ(registry->active_turn_id("s1", "t1"), "u1");

    // Abandoned, the same turn may begin again.
    EXPECT_TRUE(registry->abandon_turn("s1", "t1", "u1"));
    EXPECT_EQ(registry->active_turn_id("s1", "t1"), std::nullopt);
    EXPECT_EQ(registry->active_started_at("s1", "t1", "t1"), std::nullopt);
    EXPECT_TRUE(registry->begin_turn("s1", "t1", "u1"));

    // Settled, it never begins again; the next turn does.
    registry->settle_turn("s1", "t1", "u1");
    EXPECT_FALSE(registry->begin_turn("s1", "t1", "u1"));
    EXPECT_TRUE(registry->begin_turn("s1", "t1", "u2"));
    // The settled turn is forgotten once another began.
    EXPECT_TRUE(registry->abandon_turn("s1", "t1", "u2"));
    EXPECT_TRUE(registry->begin_turn("s1", "t1", "u1"));
    EXPECT_FALSE(stop.has_changed());
}

TEST_F(WatchedThreadRegistryTest, TheLastClaimDroppedDuringATurnKeepsTheEntryUntilTheTurnIsSettled) {
    for (const bool settle : {true, false}) {
        const std::string thread = settle ? "t-settled" : "t-abandoned";
        auto stop = registered("s1", thread);
        auto claim = registry->claim_for({"s1", thread});
        ASSERT_TRUE(registry->begin_turn("s1", thread, "u1"));
        claim.reset();
        EXPECT_EQ(registry->claims_of("s1", thread), 0u) << thread;
        EXPECT_TRUE(registry->timeline_is_authorized("s1", thread, thread, thread)) << thread;
        EXPECT_FALSE(stop.has_changed()) << thread;

        if (settle) {
            registry->settle_turn("s1", thread, "u1");
        } else {
            EXPECT_TRUE(registry->abandon_turn("s1", thread, "u1"));
        }
        EXPECT_EQ(registry->claims_of("s1", thread), std::nullopt) << thread;
        EXPECT_TRUE(told_to_stop(stop)) << thread;
    }
}

TEST_F(WatchedThreadRegistryTest, TimelineChecksNameTheWatchedThreadItself) {
    auto stop = registered("s1", "t1");
    auto claim = registry->claim_for({"s1", "t1"});
    EXPECT_TRUE(registry->timeline_is_registered(" s1", "t1 ", " t1", "t1"));
    EXPECT_FALSE(registry->timeline_is_registered("s1", "t1", "t2", "t1"));
    EXPECT_FALSE(registry->timeline_is_registered("s1", "t1", "t1", "run-1"));
    // Authorized only while a turn is active.
    EXPECT_FALSE(registry->timeline_is_authorized("s1", "t1", "t1", "t1"));
    ASSERT_TRUE(registry->begin_turn("s1", "t1", "u1"));
    EXPECT_TRUE(registry->timeline_is_authorized("s1", "t1", "t1", "t1"));
    EXPECT_FALSE(registry->timeline_is_authorized("s1", "t1", "t1", "t2"));
}

TEST_F(WatchedThreadRegistryTest, AWatchedChildWriteNeedsItsActiveTurn) {
    auto stop = registered("s1", "t1");
    auto claim = registry->claim_for({"s1", "t1"});
    // Not one id three times: not a watched child's own write, routed as usual.
    EXPECT_EQ(registry->child_timeline_write_is_authorized("s1", "t1", "t1", "run-1"), false);
    EXPECT_EQ(registry->child_timeline_write_is_authorized("s1", "t2", "t1", "t1"), false);
    auto refused = registry->child_timeline_write_is_authorized("s1", "t1", "t1", "t1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "CONFLICT");
    EXPECT_EQ(refused.error().to_string(), "Conflict: The watched child timeline is no longer authorized");
    ASSERT_TRUE(registry->begin_turn("s1", "t1", "u1"));
    EXPECT_EQ(registry->child_timeline_write_is_authorized("s1", "t1", "t1", "t1"), true);
    // An unwatched thread's own write is refused the same way.
    EXPECT_FALSE(registry->child_timeline_write_is_authorized("s1", "t9", "t9", "t9"));
}

TEST_F(WatchedThreadRegistryTest, TheApplicationsQueriesAnswerAsAnEmptyRegistryUntilOneIsRegistered) {
    EXPECT_FALSE(watched_thread_timeline_is_registered(*app, "s1", "t1", "t1", "t1"));
    EXPECT_FALSE(watched_thread_timeline_is_authorized(*app, "s1", "t1", "t1", "t1"));
    EXPECT_EQ(watched_thread_active_started_at(*app, "s1", "t1", "t1"), std::nullopt);
    EXPECT_FALSE(begin_watched_thread_timeline_turn(*app, "s1", "t1", "u1"));
    auto refused = watched_child_timeline_write_is_authorized(*app, "s1", "t1", "t1", "t1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "CONFLICT");

    app->manage<WatchedThreads>(registry);
    auto stop = registered("s1", "t1");
    auto claim = registry->claim_for({"s1", "t1"});
    EXPECT_TRUE(begin_watched_thread_timeline_turn(*app, "s1", "t1", "u1"));
    EXPECT_EQ(watched_thread_active_turn_id(*app, "s1", "t1"), "u1");
    EXPECT_TRUE(watched_thread_timeline_is_authorized(*app, "s1", "t1", "t1", "t1"));
    EXPECT_EQ(watched_child_timeline_write_is_authorized(*app, "s1", "t1", "t1", "t1"), true);
    EXPECT_TRUE(abandon_watched_thread_timeline_turn(*app, "s1", "t1", "u1"));
    EXPECT_EQ(registered_watched_threads(*app), registry);
}

} // namespace
} // namespace tovalo::agents::codex::turns::watched_threads
