// Drain lanes: one task per lane of a session, and no start request lost
// between the running task's last check and its end.
#include "chat/outbox/storage/drain_state.hpp"

#include "utils/ids/uuid.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovalo::chat::outbox::storage::drain_state {
namespace {

// The registry lives as long as the process: every test takes fresh ids.
std::string fresh_session() { return "s-" + utils::ids::new_v4_uuid(); }

// take_follow_up_request both reads and clears the pending mark. Three refused starts leave one
// mark, so the first take after them returns true, the second returns false, and finish has
// nothing left to report.
TEST(DrainLanes, StartRequestsWhileRunningBecomeOneFollowUp) {
    const auto session = fresh_session();
    auto guard = try_start_lane(session, kNormalLane);
    ASSERT_TRUE(guard);
    EXPECT_FALSE(guard->take_follow_up_request());

    for (int i = 0; i < 3; ++i) EXPECT_FALSE(try_start_lane(session, kNormalLane));
    EXPECT_TRUE(guard->take_follow_up_request());
    EXPECT_FALSE(guard->take_follow_up_request());
    // finish is called on an rvalue and ends the hold at once: the lane reads as free on the next
    // line although the guard object is still in scope.
    EXPECT_FALSE(std::move(*guard).finish());
    EXPECT_FALSE(is_session_draining(session));
}

// finish answers for the time since the last check, or since the start if there was none. With
// requests on both sides, two arrive, the check clears them, two more arrive, and finish returns
// true because of the later pair.
TEST(DrainLanes, FinishReportsARequestSinceTheLastCheck) {
    struct Case {
        const char* name;
        bool checked_before;  // take_follow_up_request was called once
        int requests_before_check;
        int requests_after_check;
        bool expected;
    } cases[] = {
        {"never checked, no request", false, 0, 0, false},
        {"never checked, one request", false, 1, 0, true},
        {"request taken by the check", true, 1, 0, false},
        {"request after the check", true, 0, 1, true},
        {"requests on both sides", true, 2, 2, true},
    };
    for (const auto& c : cases) {
        const auto session = fresh_session();
        auto guard = try_start_lane(session, kSteerLane);
        ASSERT_TRUE(guard) << c.name;
        for (int i = 0; i < c.requests_before_check; ++i) EXPECT_FALSE(try_start_lane(session, kSteerLane));
        // The answer is ignored on purpose: this call matters here for clearing what the first
        // loop left behind.
        if (c.checked_before) guard->take_follow_up_request();
        for (int i = 0; i < c.requests_after_check; ++i) EXPECT_FALSE(try_start_lane(session, kSteerLane));
        EXPECT_EQ(std::move(*guard).finish(), c.expected) << c.name;
        // The lane is free even where finish returned true, so a caller told of a pending request
        // no longer holds the lane.
        EXPECT_FALSE(is_steer_draining(session)) << c.name;
    }
}

// The refused start inside the block leaves a pending request. The guard's destructor must drop it
// together with the lane, otherwise the next guard would begin with a request meant for an earlier
// task.
TEST(DrainLanes, GuardDroppedWithoutFinishFreesTheLaneAndDropsItsFollowUp) {
    const auto session = fresh_session();
    {
        auto guard = try_start_lane(session, kNormalLane);
        ASSERT_TRUE(guard);
        EXPECT_FALSE(try_start_lane(session, kNormalLane));
        EXPECT_TRUE(is_session_draining(session));
    }
    EXPECT_FALSE(is_session_draining(session));
    auto again = try_start_lane(session, kNormalLane);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->take_follow_up_request());
    EXPECT_FALSE(std::move(*again).finish());
}

// The moved-from guard is destroyed at the end of the inner block. Its destructor must not free
// the lane, which now belongs to the guard in `moved`.
TEST(DrainLanes, AMovedGuardStillHoldsTheLane) {
    const auto session = fresh_session();
    std::optional<WorkspaceChatOutboxDrainGuard> moved;
    {
        auto guard = try_start_lane(session, kNormalLane);
        ASSERT_TRUE(guard);
        moved.emplace(std::move(*guard));
    }
    EXPECT_TRUE(is_session_draining(session));
    // This refused start is the request that finish reports on the next line.
    EXPECT_FALSE(try_start_lane(session, kNormalLane));
    EXPECT_TRUE(std::move(*moved).finish());
    moved.reset();
    EXPECT_FALSE(is_session_draining(session));
}

// Keys are matched exactly, although the child id begins with the base id. is_session_draining is
// true while either lane runs: base reads true with only steer held, and again through normal once
// steer has finished.
TEST(DrainLanes, LanesAndSessionsAreIndependentKeys) {
    const auto base = fresh_session();
    const auto child = base + "::skills-agent";

    auto steer = try_start_lane(base, kSteerLane);
    ASSERT_TRUE(steer);
    EXPECT_TRUE(is_session_draining(base));
    EXPECT_TRUE(is_steer_draining(base));
    EXPECT_FALSE(is_session_draining(child));

    auto normal = try_start_lane(base, kNormalLane);
    ASSERT_TRUE(normal);
    auto child_normal = try_start_lane(child, kNormalLane);
    ASSERT_TRUE(child_normal);
    EXPECT_FALSE(is_steer_draining(child));

    EXPECT_FALSE(std::move(*steer).finish());
    EXPECT_FALSE(is_steer_draining(base));
    EXPECT_TRUE(is_session_draining(base));
    // The steer lane's end took nothing from the normal lane.
    EXPECT_FALSE(normal->take_follow_up_request());
    EXPECT_FALSE(std::move(*normal).finish());
    EXPECT_FALSE(is_session_draining(base));
    EXPECT_TRUE(is_session_draining(child));
    EXPECT_FALSE(std::move(*child_normal).finish());
}

// One try may miss the race, so it is repeated with a fresh session each round, and the barrier
// releases both threads together.
TEST(DrainLanes, TwoTasksStartingOneLaneAtOnceGetOneGuard) {
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        const auto session = fresh_session();
        std::barrier start(2);
        std::atomic<int> guards{0};
        // The winner's guard must outlive its thread. If it died with the lambda, the lane would
        // be free again and the second thread could rightly get a guard too, making the count 2.
        std::vector<std::optional<WorkspaceChatOutboxDrainGuard>> held(2);
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                auto guard = try_start_lane(session, kNormalLane);
                if (guard) {
                    ++guards;
                    // Each thread writes only its own slot, so no lock is needed, and the joins
                    // make the slots visible to the test thread.
                    held[static_cast<std::size_t>(t)].emplace(std::move(*guard));
                }
            });
        }
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(guards.load(), 1) << "round " << round;
        // The loser's request waits for the winner.
        for (auto& guard : held) {
            if (guard) {
                EXPECT_TRUE(std::move(*guard).finish());
            }
        }
    }
}

} // namespace
} // namespace tovalo::chat::outbox::storage::drain_state
