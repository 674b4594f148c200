// The restart repair bookkeeping: observations, repair ownership, completion
// marks, the per-base-session boundary and the two repair permits. The state
// is process-wide, so every test uses session ids of its own.
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"

#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation {
namespace {

using namespace std::chrono_literals;

// Repairs, marks and observations live outside the fixture, so each test picks its own session
// name and passes it to observe(), which also enters it for the clean-up.
class RestartRepairState : public ::testing::Test {
protected:
    // What a test began stays behind in the process (a repair still running,
    // a completion mark): gone at its end, so that a later test, or the same
    // one run again, starts from nothing.
    void TearDown() override {
        // This runs with the name as the test gave it, so "mut::skills-agent::x" and "mut" are two
        // entries here although both belong to the base session "mut".
        for (const auto& session : observed_) clear_restart_overlay_repair_state_for_session(session);
    }

    // Blocks the test thread until the boundary is held. Calling it again for a session whose
    // guard this thread still holds would never return.
    RestartHistorySourceGuard boundary(const std::string& session) {
        return testing::run(*rt_, lock_restart_history_source_boundary(session));
    }
    // The guard is a local and goes when this returns, while the lease stays with the caller. That
    // is why a test may observe the same session twice in a row and still keep its earlier leases.
    RestartOverlayRepairSessionLease observe(const std::string& session, const std::string& target,
                                             const std::string& token) {
        // Entered before the lock is taken, so the session is cleared at the end whatever happens
        // after this point.
        observed_.insert(session);
        auto guard = boundary(session);
        return observe_restart_history_source(guard, session, target, token);
    }

    std::set<std::string> observed_;

    std::unique_ptr<platform::async::Runtime> rt_ = testing::make_runtime();
};

TEST_F(RestartRepairState, ObservingWithTheSameTokenKeepsTheMarkAndANewTokenDropsItAndTheOldRepairs) {
    // The source token is part of the key: a repair for "t1" and one for "t2" of the same target
    // are different keys.
    const RepairingTimelineTarget old_key{"obs", "main", "t1"};
    auto lease = observe("obs", "main", "t1");
    EXPECT_EQ(lease.base_session_id(), "obs");
    EXPECT_TRUE(restart_overlay_repair_session_is_current(lease));
    auto begun = begin_restart_overlay_repair(lease, old_key, false);
    ASSERT_TRUE(begun.started);
    // Completing with true leaves the mark that the following checks rely on; with false none
    // would be left.
    EXPECT_TRUE(complete_restart_overlay_repair(lease, old_key, begun.generation, true));

    // Same token: the completion mark stays, so no new repair starts.
    auto again = observe("obs", "main", "t1");
    EXPECT_FALSE(begin_restart_overlay_repair(again, old_key, false).started);
    EXPECT_EQ(observed_restart_history_source({"obs", "main"}), "t1");

    // A running repair of the old token, then a new token.
    auto forced = begin_restart_overlay_repair(again, old_key, true);
    // The last argument true starts a repair in spite of the mark that has just refused the same
    // key with false.
    ASSERT_TRUE(forced.started);
    auto fresh = observe("obs", "main", "t2");
    EXPECT_EQ(observed_restart_history_source({"obs", "main"}), "t2");
    // Changing the observed token is enough to end ownership; nobody has to stop the running
    // repair. Its late completion is then refused and so leaves no mark for "t1".
    EXPECT_FALSE(restart_overlay_repair_is_owned(fresh, old_key, forced.generation));
    EXPECT_FALSE(complete_restart_overlay_repair(fresh, old_key, forced.generation, true));
    // The old token's mark is gone: a repair of the old token may start again.
    EXPECT_TRUE(begin_restart_overlay_repair(fresh, old_key, false).started);
}

TEST_F(RestartRepairState, ASecondBeginIsRefusedAndANewTokenTakesTheTargetOver) {
    auto lease = observe("begin", "main", "t1");
    const RepairingTimelineTarget first{"begin", "main", "t1"};
    auto begun = begin_restart_overlay_repair(lease, first, false);
    ASSERT_TRUE(begun.started);
    // A refused begin reports this constant as its generation, so a started repair must never
    // carry it.
    EXPECT_NE(begun.generation, kRestartOverlayRepairNotStarted);
    auto second = begin_restart_overlay_repair(lease, first, false);
    EXPECT_FALSE(second.started);
    EXPECT_EQ(second.generation, kRestartOverlayRepairNotStarted);
    EXPECT_TRUE(restart_overlay_repair_is_owned(lease, first, begun.generation));
    // The key alone does not make an owner: the generation has to match too.
    EXPECT_FALSE(restart_overlay_repair_is_owned(lease, first, begun.generation + 1000));

    // The second token is never observed here. Beginning a repair for it is enough to push out the
    // one running for the same session and target.
    const RepairingTimelineTarget replacing{"begin", "main", "t2"};
    auto next = begin_restart_overlay_repair(lease, replacing, false);
    ASSERT_TRUE(next.started);
    // Generations grow, so the replaced repair can't be mistaken for the one that took its place.
    EXPECT_GT(next.generation, begun.generation);
    EXPECT_FALSE(restart_overlay_repair_is_owned(lease, first, begun.generation));
    EXPECT_FALSE(complete_restart_overlay_repair(lease, first, begun.generation, true));
    // The lost repair recorded nothing: the first token may be begun again.
    EXPECT_TRUE(restart_overlay_repair_is_owned(lease, replacing, next.generation));

    // Removal only by the owning generation, and without a lease.
    remove_restart_overlay_repair_if_owned(replacing, next.generation + 1);
    // A late remover with another generation must leave the running repair in place; only the
    // exact generation takes it out.
    EXPECT_TRUE(restart_overlay_repair_is_owned(lease, replacing, next.generation));
    remove_restart_overlay_repair_if_owned(replacing, next.generation);
    EXPECT_FALSE(restart_overlay_repair_is_owned(lease, replacing, next.generation));
}

TEST_F(RestartRepairState, AfterTheMutationLockNoEarlierLeaseIsCurrent) {
    auto lease = observe("mut::skills-agent::x", "main", "t1");
    // The lease belongs to the part before "::skills-agent", so the mutation lock taken on plain
    // "mut" reaches it.
    EXPECT_EQ(lease.base_session_id(), "mut");
    const RepairingTimelineTarget key{"mut", "main", "t1"};
    auto begun = begin_restart_overlay_repair(lease, key, false);
    ASSERT_TRUE(begun.started);

    { auto writer = testing::run(*rt_, lock_restart_history_source_mutation_for_session("mut")); }

    // The writer guard is already gone at this point. Taking the lock once is what outdates the
    // lease, and releasing it doesn't bring the lease back.
    EXPECT_FALSE(restart_overlay_repair_session_is_current(lease));
    EXPECT_FALSE(restart_overlay_repair_is_owned(lease, key, begun.generation));
    EXPECT_FALSE(complete_restart_overlay_repair(lease, key, begun.generation, true));
    // The observation goes with the leases, so the source must be observed again before a repair
    // can begin.
    EXPECT_EQ(observed_restart_history_source({"mut", "main"}), std::nullopt);
    // Observed again with a new lease: the old lease stays stale.
    auto renewed = observe("mut", "main", "t1");
    EXPECT_TRUE(restart_overlay_repair_session_is_current(renewed));
    EXPECT_FALSE(begin_restart_overlay_repair(lease, key, false).started);
    auto fresh = begin_restart_overlay_repair(renewed, key, false);
    ASSERT_TRUE(fresh.started);
    // Even the right key and generation don't help a stale lease: ownership needs a current lease
    // as well.
    EXPECT_FALSE(restart_overlay_repair_is_owned(lease, key, fresh.generation));
    EXPECT_TRUE(restart_overlay_repair_is_owned(renewed, key, fresh.generation));
}

TEST_F(RestartRepairState, AFailedCompletionEndsOwnershipWithoutAMark) {
    auto lease = observe("failed", "main", "t1");
    const RepairingTimelineTarget key{"failed", "main", "t1"};
    auto begun = begin_restart_overlay_repair(lease, key, false);
    ASSERT_TRUE(begun.started);
    EXPECT_TRUE(complete_restart_overlay_repair(lease, key, begun.generation, false));
    // The first completion ended the ownership, failed or not, so a second one for the same
    // generation finds nothing to complete.
    EXPECT_FALSE(complete_restart_overlay_repair(lease, key, begun.generation, false));
    // Starts without force, which shows that the failure left no mark.
    EXPECT_TRUE(begin_restart_overlay_repair(lease, key, false).started);
}

TEST_F(RestartRepairState, LeasesHoldTheSessionStateUntilTheLastIsDropped) {
    auto first = observe("leases", "a", "t");
    std::optional<RestartOverlayRepairSessionLease> second(observe("leases", "b", "t"));
    // Targets "a" and "b" are observed separately but share the state of their base session, hence
    // one generation for both leases.
    EXPECT_EQ(first.generation(), second->generation());
    RestartOverlayRepairSessionLease moved(std::move(*second));
    // Destroys the moved-from lease. It must not count as a drop, or the state would lose a holder
    // that still exists in `moved`.
    second.reset();
    EXPECT_TRUE(restart_overlay_repair_session_is_current(first));
    { RestartOverlayRepairSessionLease gone(std::move(moved)); }
    EXPECT_TRUE(restart_overlay_repair_session_is_current(first));
    // Read before the move below, since `first` no longer stands for a lease afterwards.
    const auto generation = first.generation();
    { RestartOverlayRepairSessionLease last(std::move(first)); }
    // All leases dropped: the next observation opens a new generation.
    auto later = observe("leases", "a", "t");
    EXPECT_GT(later.generation(), generation);
    // Live state exists for "leases" at this moment, yet a lease built by hand with generation 0
    // doesn't match it.
    EXPECT_FALSE(restart_overlay_repair_session_is_current(RestartOverlayRepairSessionLease("leases", 0)));
}

TEST_F(RestartRepairState, TheBoundedMapsEvictToTheirLimit) {
    // Held for the whole test, so the observations below call the function directly: the fixture's
    // observe() would wait for this same boundary forever.
    auto guard = boundary("evict");
    std::vector<RestartOverlayRepairSessionLease> leases;
    // The bound is inclusive and gives one target more than the limit. With a limit of 3, targets
    // 0 to 3 are observed and one must go.
    for (std::size_t i = 0; i <= kRestartHistorySourceMapLimit; ++i) {
        leases.push_back(observe_restart_history_source(guard, "evict", "target-" + std::to_string(i), "t"));
    }
    EXPECT_EQ(restart_reconciliation_sizes_for_tests().observed, kRestartHistorySourceMapLimit);
    for (std::size_t i = 0; i <= kRestartHistorySourceMapLimit; ++i) {
        const RepairingTimelineTarget key{"evict", "target-" + std::to_string(i), "t"};
        // One lease serves every target, because leases belong to the session. Each repair is
        // completed before the next begins, so only the marks pile up.
        auto begun = begin_restart_overlay_repair(leases.front(), key, false);
        ASSERT_TRUE(begun.started) << i;
        ASSERT_TRUE(complete_restart_overlay_repair(leases.front(), key, begun.generation, true));
    }
    EXPECT_EQ(restart_reconciliation_sizes_for_tests().repaired, kRestartHistorySourceMapLimit);
    // The fixture doesn't know this session, as observe() was never called for it, so the test
    // clears it itself.
    clear_restart_overlay_repair_state_for_session("evict");
}

TEST_F(RestartRepairState, ASecondGuardWaitsAndTheLastGuardLeavesNoEntry) {
    std::optional<RestartHistorySourceGuard> first(boundary("guards::skills-agent"));
    EXPECT_EQ(first->base_session_id(), "guards");
    EXPECT_TRUE(restart_history_source_boundary_registered_for_tests("guards"));
    // Counted before the second request starts, so that the waiter it adds can be told from those
    // already parked.
    const auto parked_before = tovalo::testing::parked_now();
    auto second = testing::start(*rt_, lock_restart_history_source_boundary("guards"));
    ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before));
    EXPECT_FALSE(second.done());
    // The waiter keeps the entry although the first guard is gone.
    first.reset();
    ASSERT_TRUE(second.wait());
    EXPECT_TRUE(restart_history_source_boundary_registered_for_tests("guards"));
    {
        // Taking the guard into this inner scope makes its end the moment the last guard is
        // dropped, which the check after the block depends on.
        auto held = second.take();
        EXPECT_TRUE(held.held());
    }
    EXPECT_FALSE(restart_history_source_boundary_registered_for_tests("guards"));
    // Other sessions never wait on it.
    auto a = boundary("guards-a");
    auto b = boundary("guards-b");
    // Both are held at once on one thread. If the two sessions shared a lock, the second call
    // above would hang.
    EXPECT_TRUE(a.held() && b.held());
}

TEST_F(RestartRepairState, AtMostTwoRepairPermitsAreOut) {
    auto permits = restart_overlay_repair_permits();
    // Every caller gets the same object, so the limit holds for the whole process and not per
    // caller.
    EXPECT_EQ(permits, restart_overlay_repair_permits());
    auto one = permits->try_acquire();
    auto two = permits->try_acquire();
    ASSERT_TRUE(one && two);
    EXPECT_FALSE(permits->try_acquire());
    // `two` is still held, so exactly one permit becomes free for the last check.
    one->release();
    EXPECT_TRUE(permits->try_acquire());
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation
