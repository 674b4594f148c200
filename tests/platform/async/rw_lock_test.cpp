/*
 * Checks that RwLock admits waiters in arrival order, that a waiter whose time runs out leaves the
 * queue, and that KeyedLocks keeps one live lock per key. In the queue tests arrive() spawns
 * take(), which waits for the lock and moves its hold into a LockJournal under a name; the test
 * releases that name to let the next waiter in. Tests with a ManualClock wait until the sleepers
 * are registered before they advance it, so that each bound counts from a known time.
 */
#include "platform/async/keyed_locks.hpp"
#include "platform/async/rw_lock.hpp"

#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace tovalo::platform::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::make_runtime;
using testing::run;

// `entries` and `holds` run in parallel: index i in both belongs to one grant. release() erases
// nothing, so the size counts grants made so far, not holds still alive.
struct LockJournal {
    std::mutex mutex;
    std::vector<std::string> entries;
    std::vector<RwLockHold> holds;
    std::atomic<int> arrived{0};

    void granted(std::string who, RwLockHold hold) {
        std::lock_guard g(mutex);
        entries.push_back(std::move(who));
        holds.push_back(std::move(hold));
    }
    // Returns a copy, so assertions compare it without keeping the mutex from a task that is about
    // to record its grant.
    std::vector<std::string> snapshot() {
        std::lock_guard g(mutex);
        return entries;
    }
    // Releases the hold granted to `who`.
    void release(const std::string& who) {
        // Declared outside the locked scope so that the hold is dropped after the guard. Dropping
        // it can admit a waiter, whose granted() takes this same mutex. An unknown name leaves it
        // empty.
        RwLockHold released;
        {
            std::lock_guard g(mutex);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i] == who) released = std::move(holds[i]);
            }
        }
    }
};

// The lock and the name are passed by value and so live in the coroutine's frame; the journal is
// only referenced and has to outlive the task.
Task<void> take(std::shared_ptr<RwLock> lock, LockJournal& j, std::string who, bool exclusive) {
    ++j.arrived;
    RwLockHold hold;
    if (exclusive) {
        hold = co_await lock->lock_exclusive();
    } else {
        hold = co_await lock->lock_shared();
    }
    j.granted(std::move(who), std::move(hold));
}

// Parks one task after another, so that the queue holds them in this order.
void arrive(Runtime& rt, const std::shared_ptr<RwLock>& lock, LockJournal& j, std::string who, bool exclusive) {
    const int before = j.arrived.load();
    spawn(rt, take(lock, j, std::move(who), exclusive));
    ASSERT_TRUE(eventually([&] { return j.arrived.load() == before + 1; }));
    // The count rises before the task reaches the lock, so it does not prove that the task is
    // queued. With one worker, this empty task runs only once the new one has parked or been
    // granted.
    run(rt, []() -> Task<void> { co_return; }());
}

TEST(RwLock, ReadersShareAndAWriterWaitsForThemAll) {
    auto rt = make_runtime(nullptr, 1);
    auto lock = RwLock::create();
    LockJournal j;
    arrive(*rt, lock, j, "r1", false);
    arrive(*rt, lock, j, "r2", false);
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 2; }));
    EXPECT_EQ(lock->readers(), 2u);
    arrive(*rt, lock, j, "w", true);
    EXPECT_EQ(lock->waiting(), 1u);
    j.release("r1");
    // One reader is left, so the writer is still parked and the journal still holds just r1 and
    // r2.
    EXPECT_EQ(j.snapshot().size(), 2u);
    j.release("r2");
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 3; }));
    EXPECT_TRUE(lock->write_locked());
    EXPECT_FALSE(lock->try_lock_shared());
    j.release("w");
    EXPECT_TRUE(lock->try_lock_exclusive());
}

TEST(RwLock, WaitersAreServedInArrivalOrder) {
    // A reader arriving while a writer waits queues behind it; the readers in a
    // row behind a writer are admitted together once it leaves.
    auto rt = make_runtime(nullptr, 1);
    auto lock = RwLock::create();
    LockJournal j;
    arrive(*rt, lock, j, "r1", false);
    arrive(*rt, lock, j, "w1", true);
    arrive(*rt, lock, j, "r2", false);
    arrive(*rt, lock, j, "r3", false);
    arrive(*rt, lock, j, "w2", true);
    EXPECT_EQ(j.snapshot(), std::vector<std::string>{"r1"});
    EXPECT_FALSE(lock->try_lock_shared()); // a writer waits
    j.release("r1");
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 2; }));
    j.release("w1");
    // Four grants mean that r2 and r3 both got in with neither released, while w2 stays queued
    // behind them.
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 4; }));
    // Gives the worker one more turn, so that a w2 admitted too early would show up in the
    // comparison below.
    run(*rt, []() -> Task<void> { co_return; }());
    EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"r1", "w1", "r2", "r3"}));
    j.release("r2");
    j.release("r3");
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 5; }));
    EXPECT_EQ(j.snapshot().back(), "w2");
}

TEST(RwLock, ACancelledWriterLetsTheReadersBehindItGo) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock, 1);
    auto lock = RwLock::create();
    // Held to the end of the test, so the writer can never be granted; the reader behind it is
    // compatible with this hold and is kept out only by the queued writer.
    auto first = lock->try_lock_shared();
    ASSERT_TRUE(first);
    std::atomic<int> outcome{0};
    // The lambda captures nothing because the closure dies with this statement, whereas its
    // parameters are kept in the coroutine's frame.
    spawn(*rt, [](std::shared_ptr<RwLock> l, std::atomic<int>& out) -> Task<void> {
        auto r = co_await timeout(5s, l->lock_exclusive());
        out = r ? 1 : 2;
    }(lock, outcome));
    ASSERT_TRUE(eventually([&] { return rt->manual_sleepers() == 1; }));
    LockJournal j;
    arrive(*rt, lock, j, "r", false);
    EXPECT_TRUE(j.snapshot().empty());
    clock->advance(5s);
    ASSERT_TRUE(eventually([&] { return outcome.load() == 2; }));
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 1; }));
    // Two readers: `first` and the hold that "r" left in the journal.
    EXPECT_EQ(lock->readers(), 2u);
    EXPECT_FALSE(lock->write_locked());
}

TEST(RwLock, TimedAcquisitionGivesUpAtItsBoundOrTakesTheLockInTime) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock, 1);
    auto lock = RwLock::create();
    auto writer = lock->try_lock_exclusive();
    ASSERT_TRUE(writer);
    // 1: elapsed, 2: granted; one per waiter (a reader and a writer).
    std::array<std::atomic<int>, 2> outcome{};
    auto wait = [](std::shared_ptr<RwLock> l, bool exclusive, std::atomic<int>& out) -> Task<void> {
        std::expected<RwLockHold, Elapsed> r;
        if (exclusive) {
            r = co_await l->lock_exclusive_for(5s);
        } else {
            r = co_await l->lock_shared_for(5s);
        }
        out = r ? 2 : 1;
    };
    spawn(*rt, wait(lock, false, outcome[0]));
    spawn(*rt, wait(lock, true, outcome[1]));
    ASSERT_TRUE(eventually([&] { return rt->manual_sleepers() == 2; }));
    // One millisecond short of the 5 s bound, so both outcomes must still be 0; the next advance
    // of 1 ms reaches 5000 ms and both waits elapse.
    clock->advance(4999ms);
    run(*rt, []() -> Task<void> { co_return; }());
    EXPECT_EQ(outcome[0].load(), 0);
    clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return outcome[0].load() == 1 && outcome[1].load() == 1; }));
    EXPECT_EQ(lock->waiting(), 0u); // the abandoned waiters left the queue

    // In time: granted when the holder leaves before the bound.
    spawn(*rt, wait(lock, true, outcome[1]));
    ASSERT_TRUE(eventually([&] { return rt->manual_sleepers() == 1; }));
    writer->reset();
    // outcome[1] still reads 1 from the first round, so only a fresh grant can turn it into 2.
    ASSERT_TRUE(eventually([&] { return outcome[1].load() == 2; }));
    EXPECT_FALSE(lock->write_locked()); // the hold was dropped with the task's local
}

TEST(RwLock, AHoldKeepsTheLockAliveAndMovesAcrossThreads) {
    std::weak_ptr<RwLock> weak;
    RwLockHold hold;
    {
        auto lock = RwLock::create();
        weak = lock;
        hold = *lock->try_lock_exclusive();
    }
    EXPECT_FALSE(weak.expired());
    // The thread's closure takes over the last hold, and the join makes sure it has been reset
    // before the weak pointer is checked.
    std::thread([h = std::move(hold)]() mutable { h.reset(); }).join();
    EXPECT_TRUE(weak.expired());
}

TEST(KeyedLocks, OneLiveLockPerKeyAndDeadEntriesArePruned) {
    KeyedLocks<std::string, RwLock> locks([] { return RwLock::create(); });
    auto a = locks.get("a");
    EXPECT_EQ(locks.get("a"), a);
    std::weak_ptr<RwLock> b_weak;
    {
        auto b = locks.get("b");
        EXPECT_NE(b, a);
        b_weak = b;
    }
    EXPECT_EQ(locks.size(), 2u); // dead until the next lookup
    EXPECT_TRUE(locks.contains("b"));
    // Looking up "a" also prunes the dead "b", taking the size from 2 to 1; the later lookup of
    // "b" adds a new entry and brings it back to 2.
    auto a_again = locks.get("a");
    EXPECT_EQ(locks.size(), 1u);
    EXPECT_FALSE(locks.contains("b"));
    EXPECT_EQ(a_again, a);
    auto b_new = locks.get("b");
    EXPECT_TRUE(b_weak.expired());
    // Compared with null rather than with the old lock, which is gone and whose address may be
    // reused.
    EXPECT_NE(b_new, nullptr);
    EXPECT_EQ(locks.size(), 2u);
}

} // namespace
} // namespace tovalo::platform::async
