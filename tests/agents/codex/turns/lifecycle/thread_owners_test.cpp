// Thread owners: one run per Codex thread, repeated claims of the same run,
// and when an owner that went away is taken over.
#include "agents/codex/turns/lifecycle/thread_owners.hpp"

#include "agents/codex/runs/app_server_runs.hpp"
#include "lifecycle_testing.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace tovalo::agents::codex::turns::lifecycle::thread_owners {
namespace {

using namespace std::chrono_literals;
using testing_support::LifecycleTest;

class ThreadOwners : public LifecycleTest {
protected:
    // The owner functions take no registry argument, so claims live in state shared between calls.
    // A fresh id per test keeps one test's owner away from another's.
    const std::string thread = fresh("thread-");
};

TEST_F(ThreadOwners, ARepeatedClaimSucceedsAndOnlyTheFirstGuardReleases) {
    auto first = try_claim_codex_thread_owner(thread, session, "run-a", 7u);
    ASSERT_TRUE(first);
    const auto recorded = codex_thread_owner(thread);
    // Moving the clock, and passing process 9 instead of 7 below, makes a refresh of either field
    // show up as a difference from the recorded owner.
    clock->advance(5s);
    {
        auto again = try_claim_codex_thread_owner(thread, session, "run-a", 9u);
        ASSERT_TRUE(again);
        EXPECT_EQ(codex_thread_owner(thread), recorded) << "neither process nor claim time refreshed";
    }
    EXPECT_TRUE(codex_thread_owner(thread)) << "the second guard keeps the owner";
    auto other = try_claim_codex_thread_owner(thread, "other-session", "run-b", std::nullopt);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(),
              "Codex thread '" + thread + "' is already running for session '" + session +
                  "'. Please wait or stop current run.");
    { auto dropped = std::move(*first); }
    // The inner scope took the guard over by move, so its destructor ran at the closing brace
    // while `first` was still in scope.
    EXPECT_FALSE(codex_thread_owner(thread)) << "the first guard releases";
}

TEST_F(ThreadOwners, EnsureClaimsOnceAndRefusesAnotherThread) {
    std::optional<CodexThreadOwnerGuard> slot;
    ASSERT_TRUE(ensure_codex_thread_owner(slot, thread, session, "run-a", std::nullopt));
    ASSERT_TRUE(slot);
    // Releasing by ids empties the map while the slot still holds its guard. If the next call
    // claimed again instead of trusting the slot, an owner would reappear.
    release_codex_thread_owner(thread, session, "run-a");
    EXPECT_TRUE(ensure_codex_thread_owner(slot, thread, session, "run-a", std::nullopt));
    EXPECT_FALSE(codex_thread_owner(thread)) << "a slot already holding the thread touches no map";
    auto other = ensure_codex_thread_owner(slot, "thread-b", session, "run-a", std::nullopt);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "Codex app-server opened thread 'thread-b', but session '" + session +
                                 "' claimed thread '" + thread + "'");

    std::optional<CodexThreadOwnerGuard> refused;
    ASSERT_TRUE(try_claim_codex_thread_owner(fresh("t-"), session, "run-a", std::nullopt));  // dropped at once
    // This owner has no process id and was claimed at the current clock time, so it is too young
    // to be taken over and the next claim must fail.
    auto held = try_claim_codex_thread_owner(thread, "someone", "run-z", std::nullopt);
    ASSERT_TRUE(held);
    EXPECT_FALSE(ensure_codex_thread_owner(refused, thread, session, "run-a", std::nullopt));
    EXPECT_FALSE(refused) << "a failed claim leaves the slot empty";
}

TEST_F(ThreadOwners, ReleaseAndProcessUpdatesTouchOnlyTheSameOwner) {
    auto owner = try_claim_codex_thread_owner(thread, session, "run-a", std::nullopt);
    ASSERT_TRUE(owner);
    // Each of these two updates differs from the owner in one field, first the run and then the
    // session, so a match on just one of them is not enough.
    update_codex_thread_owner_process(thread, session, "run-b", 11u);
    update_codex_thread_owner_process(thread, "other", "run-a", 11u);
    EXPECT_EQ(codex_thread_owner(thread)->process_id, std::nullopt);
    const auto claimed_at = codex_thread_owner(thread)->claimed_at_ms;
    clock->advance(1s);
    // With both ids matching, the process id changes but the claim time stays, even though the
    // clock has moved on by a second.
    update_codex_thread_owner_process(thread, session, "run-a", 12u);
    EXPECT_EQ(codex_thread_owner(thread)->process_id, 12u);
    EXPECT_EQ(codex_thread_owner(thread)->claimed_at_ms, claimed_at);
    release_codex_thread_owner(thread, session, "run-b");
    EXPECT_TRUE(codex_thread_owner(thread));
}

TEST_F(ThreadOwners, AnOwnerWithoutProcessIsKeptForItsGraceUnlessItsRunIsMarked) {
    struct Case {
        const char* name;
        std::int64_t age_ms;
        bool marked;
        bool reclaimed;
    };
    // The limit is exclusive: an age of 45000 ms keeps the owner and 45001 ms loses it. The third
    // case is far older and is kept only because its run is marked active.
    for (const auto& c : {Case{"exactly the grace", 45000, false, false}, Case{"one past", 45001, false, true},
                          Case{"marked, long past", 10'000'000, true, false}}) {
        // The run mark is keyed by session and run, and the run id is the same in all cases, so
        // each case needs its own session as well as its own thread.
        const auto t = fresh("thread-");
        const auto s = fresh("s-");
        auto owner = try_claim_codex_thread_owner(t, s, "run-a", std::nullopt);
        ASSERT_TRUE(owner) << c.name;
        if (c.marked) runs::app_server_runs::mark_codex_app_server_run_active(s, "run-a");
        const auto claimed_at = codex_thread_owner(t)->claimed_at_ms;
        // The age is added to the claim time and passed in as the current time, so the clock need
        // not move.
        reclaim_stale_codex_thread_owner_if_needed(t, claimed_at + c.age_ms);
        EXPECT_EQ(!codex_thread_owner(t), c.reclaimed) << c.name;
        runs::app_server_runs::clear_codex_app_server_run(s, "run-a");
    }
}

TEST_F(ThreadOwners, AStaleOwnerIsTakenOverByTheNextClaim) {
    // This guard stays alive through the takeover, so the next claim succeeds because of the
    // owner's age and not because of a release.
    auto stale = try_claim_codex_thread_owner(thread, "gone-session", "gone-run", std::nullopt);
    ASSERT_TRUE(stale);
    // A claim takes no time argument, so here the clock itself has to pass the 45000 ms grace.
    clock->advance(45001ms);
    auto next = try_claim_codex_thread_owner(thread, session, "run-a", std::nullopt);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(codex_thread_owner(thread)->session_id, session);
    { auto dropped = std::move(*stale); }
    // The old guard's session and run no longer match the recorded owner, so its release leaves
    // the new claim in place.
    EXPECT_EQ(codex_thread_owner(thread)->session_id, session) << "the old guard releases only its own owner";
}

TEST_F(ThreadOwners, AnOwnerWhoseProcessIsGoneIsReclaimed) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // `_exit` ends the child without running the exit handlers or flushing the output buffers it
    // inherited from the test process.
    if (child == 0) ::_exit(0);
    int status = 0;
    // The child must be reaped first, because a zombie still counts as existing when probed with
    // signal 0.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto owner = try_claim_codex_thread_owner(thread, session, "run-a", static_cast<std::uint32_t>(child));
    ASSERT_TRUE(owner);
    // The owner's age is zero here, so only the missing process can explain the reclaim.
    reclaim_stale_codex_thread_owner_if_needed(thread, codex_thread_owner(thread)->claimed_at_ms);
    EXPECT_FALSE(codex_thread_owner(thread));

    auto live = try_claim_codex_thread_owner(thread, session, "run-a", static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(live);
    reclaim_stale_codex_thread_owner_if_needed(thread, codex_thread_owner(thread)->claimed_at_ms + 10'000'000);
    EXPECT_TRUE(codex_thread_owner(thread)) << "a live process keeps its owner however old";
    // 0x80000000 is 2147483648, which becomes -2147483648 as a signed 32-bit id. `kill` reads
    // negative ids as process groups, so the answer would say nothing about one process.
    update_codex_thread_owner_process(thread, session, "run-a", 0x80000000u);
    reclaim_stale_codex_thread_owner_if_needed(thread, codex_thread_owner(thread)->claimed_at_ms + 10'000'000);
    EXPECT_TRUE(codex_thread_owner(thread)) << "an id that is negative as a signed number is never probed";
}

TEST_F(ThreadOwners, AnOwnerWhoseProcessCannotBeSignalledIsKept) {
    // Root may signal init, so with root's rights the probe would simply succeed and the EPERM
    // case would not be reached.
    tovalo::testing::run_as_unprivileged_user([&] {
        // The init process belongs to root: signal 0 fails with EPERM here.
        auto owner = try_claim_codex_thread_owner(thread, session, "run-a", 1u);
        ASSERT_TRUE(owner);
        // EPERM means the process exists but may not be signalled, so the owner counts as live and
        // stays, although its age is far past the grace.
        reclaim_stale_codex_thread_owner_if_needed(thread, codex_thread_owner(thread)->claimed_at_ms + 10'000'000);
        EXPECT_TRUE(codex_thread_owner(thread));
    });
}

} // namespace
} // namespace tovalo::agents::codex::turns::lifecycle::thread_owners
