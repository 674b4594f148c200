// The start/cancel lock of an outbox scope and the count of cancellations
// under way: one FIFO lock per base session, shared by its child sessions,
// held by a guard that can move into another task.
#include "chat/runs/registry/start_cancel.hpp"

#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "utils/ids/uuid.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovalo::chat::runs::registry {
namespace {

using namespace std::chrono_literals;
using tovalo::testing::eventually;

// The locks and counts are reached through free functions that take just a session id, so their
// state outlives a test. A new id on each call keeps the scopes of one test apart from those of
// another.
std::string fresh_session() { return "s-" + utils::ids::new_v4_uuid(); }

// Shared by the test and its tasks through a shared_ptr, so it lives until the last of them lets
// go. `holding` is raised and not lowered again: it counts the tasks that have got the lock so
// far, not the present holders.
struct Order {
    std::mutex mutex;
    std::vector<int> taken;
    std::atomic<int> holding{0};
};

// The guard is a local of the coroutine, so the lock is released when the body ends, after the id
// is recorded. The next waiter therefore can't record ahead of this one, and `taken` shows the
// order in which the lock was granted. The parameters are taken by value because the coroutine
// outlives the call that spawned it.
platform::async::Task<void> take_and_record(std::string session_id, std::shared_ptr<Order> order, int id) {
    auto guard = co_await lock_outbox_start_cancel_scope(std::move(session_id));
    {
        std::lock_guard lock(order->mutex);
        order->taken.push_back(id);
    }
    // Raised after the push, so a test that sees the count reach 2 finds both ids in `taken`.
    order->holding += 1;
}

platform::async::Task<void> nothing() { co_return; }

// On a one-worker runtime tasks run in spawn order, each up to its first wait:
// once a task spawned after them has run, they all wait on the lock.
void wait_until_spawned_tasks_park(platform::async::Runtime& rt) { tovalo::testing::run(rt, nothing()); }

platform::async::Task<void> hold_until_dropped(std::optional<OutboxStartCancelGuard> guard,
                                               std::shared_ptr<platform::async::Semaphore> release) {
    // The test creates the semaphore with no permits, so the task parks here, with the guard in
    // its frame, until a permit is added.
    auto permit = co_await release->acquire();
    guard.reset();
}

TEST(OutboxStartCancelLock, ChildSessionsShareTheBaseSessionsLockInArrivalOrder) {
    auto rt = tovalo::testing::make_runtime(nullptr, 1);
    const auto base = fresh_session();
    const auto child = base + "::skills-agent::run-2";
    auto first = tovalo::testing::run(*rt, lock_outbox_start_cancel_scope(child));
    EXPECT_EQ(first.base_session_id(), base);

    auto order = std::make_shared<Order>();
    platform::async::spawn(*rt, take_and_record(base, order, 1));
    platform::async::spawn(*rt, take_and_record(child, order, 2));
    wait_until_spawned_tasks_park(*rt);
    // An unrelated session whose id merely starts with the base id has a lock of its own.
    auto other = tovalo::testing::run(*rt, lock_outbox_start_cancel_scope(base + "-other"));
    EXPECT_EQ(other.base_session_id(), base + "-other");
    // The lock was taken under the child's id, yet the task that asked with the base id waits as
    // well: both ids lead to one lock.
    EXPECT_EQ(order->holding.load(), 0);

    { auto released = std::move(first); }
    // The block above moved the guard into a local that died at the closing brace, which released
    // the lock. Task 1 gets it first, and task 2 once task 1 has ended.
    ASSERT_TRUE(eventually([&] { return order->holding.load() == 2; }));
    std::lock_guard lock(order->mutex);
    EXPECT_EQ(order->taken, (std::vector<int>{1, 2}));
}

TEST(OutboxStartCancelLock, AGuardMovedIntoAnotherTaskKeepsTheScopeLockedUntilThatTaskDropsIt) {
    auto rt = tovalo::testing::make_runtime();
    const auto base = fresh_session();
    std::optional<OutboxStartCancelGuard> guard;
    guard.emplace(tovalo::testing::run(*rt, lock_outbox_start_cancel_scope(base)));
    auto release = std::make_shared<platform::async::Semaphore>(0);
    platform::async::spawn(*rt, hold_until_dropped(std::move(guard), release));

    auto order = std::make_shared<Order>();
    // Read before the spawn, so that the new task's wait shows as a rise over this value.
    const auto parked_before = tovalo::testing::parked_now();
    platform::async::spawn(*rt, take_and_record(base, order, 1));
    ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before)) << "the scope was free while another task held its guard";
    EXPECT_EQ(order->holding.load(), 0);
    release->add_permits(1);
    EXPECT_TRUE(eventually([&] { return order->holding.load() == 1; }));
}

TEST(OutboxStartCancelLock, TheEntryGoesWithTheLastGuardAndStaysWhileAnotherTaskWaits) {
    auto rt = tovalo::testing::make_runtime(nullptr, 1);
    const auto base = fresh_session();
    std::optional<OutboxStartCancelGuard> first;
    first.emplace(tovalo::testing::run(*rt, lock_outbox_start_cancel_scope(base)));
    auto order = std::make_shared<Order>();
    platform::async::spawn(*rt, take_and_record(base + "::skills-agent", order, 1));
    wait_until_spawned_tasks_park(*rt);
    EXPECT_EQ(order->holding.load(), 0);
    first.reset();
    EXPECT_TRUE(eventually([&] { return order->holding.load() == 1; }));
    // Polled because `holding` rises while the waiter still has its guard; the entry can outlast
    // that moment until the coroutine ends.
    EXPECT_TRUE(eventually([&] { return !outbox_start_cancel_lock_registered(base); }))
        << "the waiter's guard was the last one";

    first.emplace(tovalo::testing::run(*rt, lock_outbox_start_cancel_scope(base)));
    EXPECT_TRUE(outbox_start_cancel_lock_registered(base));
    first.reset();
    // Nobody waits this time, so the entry is gone as soon as the reset returns and no polling is
    // needed.
    EXPECT_FALSE(outbox_start_cancel_lock_registered(base));
}

TEST(OutboxRunCancellationIntents, CountPerBaseSessionWhileTheIntentsLast) {
    const auto base = fresh_session();
    EXPECT_EQ(pending_outbox_run_cancellations(base), 0u);
    {
        auto first = register_outbox_run_cancellation_intent(base + "::skills-agent");
        EXPECT_EQ(pending_outbox_run_cancellations(base), 1u);
        std::optional<OutboxRunCancellationIntentGuard> second;
        second.emplace(register_outbox_run_cancellation_intent(base));
        auto moved = std::move(*second);
        // Destroying the moved-from guard must not lower the count: `first` and `moved` still
        // stand for two intents.
        second.reset();
        EXPECT_EQ(pending_outbox_run_cancellations(base + "::skills-agent"), 2u);
        EXPECT_EQ(pending_outbox_run_cancellations(base + "x"), 0u);
    }
    EXPECT_EQ(pending_outbox_run_cancellations(base), 0u);
}

} // namespace
} // namespace tovalo::chat::runs::registry
