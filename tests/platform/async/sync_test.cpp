#include "platform/async/sync.hpp"

#include "platform/async/task_handle.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace tovalo::platform::async {
namespace {

using namespace std::chrono_literals;
using testing::advance_when_asleep;
using testing::eventually;
using testing::make_runtime;
using testing::run;

// What the tasks of a test record, in the order it happened.
struct MutexJournal {
    std::mutex mutex;
    std::vector<int> entries;
    std::atomic<int> arrived{0};

    void add(int v) {
        std::lock_guard g(mutex);
        entries.push_back(v);
    }
    std::vector<int> snapshot() {
        std::lock_guard g(mutex);
        return entries;
    }
};

Task<void> lock_and_record(AsyncMutex& m, MutexJournal& j, int id) {
    ++j.arrived;
    auto guard = co_await m.lock();
    j.add(id);
    co_await sleep(1ms); // the guard is held across an await
    j.add(-id);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndExcludeEachOther) {
    // One worker: a task that has arrived is parked before the next task starts.
    auto rt = make_runtime(nullptr, 1);
    AsyncMutex m;
    MutexJournal j;
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(m.try_lock());
    for (int id = 1; id <= 3; ++id) {
        spawn(*rt, lock_and_record(m, j, id));
        ASSERT_TRUE(eventually([&] { return j.arrived.load() == id; }));
    }
    run(*rt, []() -> Task<void> { co_return; }()); // every task is now parked
    held.reset();
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 6; }));
    EXPECT_EQ(j.snapshot(), (std::vector<int>{1, -1, 2, -2, 3, -3}));
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, LockForFollowsTheClockAndACancelledWaiterTakesNothing) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock);
    AsyncMutex m;
    auto held = m.try_lock();
    std::promise<bool> timed_out;
    auto timed_out_result = timed_out.get_future();
    spawn(*rt, [](AsyncMutex& mx, std::promise<bool>& p) -> Task<void> {
        auto r = co_await mx.lock_for(60s);
        p.set_value(!r.has_value() && r.error().message() == "deadline of 60 seconds elapsed");
    }(m, timed_out));
    advance_when_asleep(*rt, *clock, 1, 59s);
    // An advance wakes the sleepers it reaches before it returns.
    EXPECT_TRUE(testing::still_asleep_within(*rt, 1s));
    EXPECT_EQ(timed_out_result.wait_for(0s), std::future_status::timeout);

    MutexJournal j;
    spawn(*rt, lock_and_record(m, j, 7));
    ASSERT_TRUE(eventually([&] { return j.arrived.load() == 1; }));
    clock->advance(1s);
    ASSERT_EQ(timed_out_result.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_TRUE(timed_out_result.get());

    // The expired waiter left the queue: the next holder is the later task.
    held.reset();
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 1; }));
    advance_when_asleep(*rt, *clock, 1, 1ms);
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 2; }));
    EXPECT_TRUE(eventually([&] { return m.try_lock().has_value(); }));

    auto quick = run(*rt, m.lock_for(60s));
    EXPECT_TRUE(quick.has_value());
}

Task<void> acquire_and_record(Semaphore& s, MutexJournal& j, int id, std::size_t n, std::vector<Permit>& keep,
                              std::mutex& keep_mutex) {
    ++j.arrived;
    auto p = co_await s.acquire(n);
    if (!p) {
        j.add(0);
        co_return;
    }
    j.add(id);
    std::lock_guard g(keep_mutex);
    keep.push_back(std::move(*p));
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
    auto rt = make_runtime(nullptr, 1);
    Semaphore sem(0);
    MutexJournal j;
    std::vector<Permit> keep;
    std::mutex keep_mutex;
    const std::size_t wants[] = {2, 1, 1};
    for (int id = 1; id <= 3; ++id) {
        spawn(*rt, acquire_and_record(sem, j, id, wants[id - 1], keep, keep_mutex));
        ASSERT_TRUE(eventually([&] { return j.arrived.load() == id; }));
    }
    run(*rt, []() -> Task<void> { co_return; }());
    EXPECT_FALSE(sem.try_acquire()); // no barging past the queue
    sem.add_permits(1);               // the head wants two: nobody moves
    // A permit handed on leaves the count before add_permits returns.
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_TRUE(j.snapshot().empty());
    EXPECT_FALSE(sem.try_acquire()); // the free permit is kept for the head
    sem.add_permits(1);
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 1; }));
    sem.add_permits(2);
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 3; }));
    EXPECT_EQ(j.snapshot(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(sem.available(), 0u);
    {
        std::lock_guard g(keep_mutex);
        keep.clear(); // permits go back when dropped
    }
    EXPECT_EQ(sem.available(), 4u);
}

TEST(Semaphore, CancelledWaiterTakesNoPermitAndUnblocksThoseBehind) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock, 1);
    Semaphore sem(1);
    MutexJournal j;
    std::vector<Permit> keep;
    std::mutex keep_mutex;
    std::promise<bool> head_result;
    auto head_done = head_result.get_future();
    spawn(*rt, [](Semaphore& s, std::promise<bool>& p) -> Task<void> {
        auto r = co_await timeout(60s, s.acquire(2));
        p.set_value(!r.has_value());
    }(sem, head_result));
    ASSERT_TRUE(eventually([&] { return rt->manual_sleepers() == 1; }));
    spawn(*rt, acquire_and_record(sem, j, 5, 1, keep, keep_mutex));
    ASSERT_TRUE(eventually([&] { return j.arrived.load() == 1; }));
    run(*rt, []() -> Task<void> { co_return; }());
    EXPECT_TRUE(j.snapshot().empty()); // held back by the head wanting two

    clock->advance(60s);
    ASSERT_EQ(head_done.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_TRUE(head_done.get());
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 1; }));
    EXPECT_EQ(j.snapshot(), std::vector<int>{5});
    {
        std::lock_guard g(keep_mutex);
        keep.clear();
    }
    EXPECT_EQ(sem.available(), 1u);
}

// A bounded waiter keeps its place in the queue; once its bound passes it
// leaves without a permit, and one aborted while waiting or just handed a
// permit gives nothing away for good.
TEST(Semaphore, AcquireForKeepsArrivalOrderAndLosesNoPermit) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock, 1);
    Semaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);

    MutexJournal j;
    std::mutex keep_mutex;
    std::vector<Permit> keep;
    const auto bounded = [](Semaphore& s, MutexJournal& journal, int id, std::vector<Permit>& kept,
                            std::mutex& kept_mutex) -> Task<void> {
        ++journal.arrived;
        auto r = co_await s.acquire_for(8s);
        if (!r) {
            journal.add(-id);
            co_return;
        }
        journal.add(id);
        std::lock_guard g(kept_mutex);
        kept.push_back(std::move(**r));
    };
    for (int id = 1; id <= 2; ++id) {
        spawn(*rt, bounded(sem, j, id, keep, keep_mutex));
        ASSERT_TRUE(eventually([&] { return rt->manual_sleepers() == static_cast<std::size_t>(id); }));
    }
    advance_when_asleep(*rt, *clock, 2, 7s);
    EXPECT_TRUE(j.snapshot().empty());
    held.reset(); // the first to arrive gets it
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 1; }));
    EXPECT_EQ(j.snapshot(), std::vector<int>{1});
    clock->advance(1s); // the second's bound passes while the permit is held
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 2; }));
    EXPECT_EQ(j.snapshot(), (std::vector<int>{1, -2}));
    {
        std::lock_guard g(keep_mutex);
        keep.clear();
    }
    EXPECT_EQ(sem.available(), 1u);

    // Aborted while waiting: it leaves the queue, and the permit released
    // afterwards is there for the next caller.
    held = sem.try_acquire();
    auto waiting = spawn_with_handle(*rt, bounded(sem, j, 3, keep, keep_mutex));
    ASSERT_TRUE(eventually([&] { return rt->manual_sleepers() == 1; }));
    waiting.abort();
    (void)run(*rt, waiting.join());
    held.reset();
    EXPECT_EQ(sem.available(), 1u);
    auto quick = run(*rt, sem.acquire_for(8s));
    ASSERT_TRUE(quick.has_value());
    ASSERT_TRUE(quick->has_value());
    EXPECT_EQ(sem.available(), 0u);
    quick->reset();
    EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, PermitsAreRaiiAndMovable) {
    Semaphore sem(3);
    auto a = sem.try_acquire(2);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->count(), 2u);
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_FALSE(sem.try_acquire(2));
    Permit moved = std::move(*a);
    EXPECT_FALSE(*a);
    EXPECT_EQ(sem.available(), 1u);
    moved.release();
    EXPECT_EQ(sem.available(), 3u);
    moved.release(); // idempotent
    EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, CloseWakesWaitersWithNothing) {
    // One worker: a task that has arrived is parked before the next task starts.
    auto rt = make_runtime(nullptr, 1);
    Semaphore sem(0);
    MutexJournal j;
    std::vector<Permit> keep;
    std::mutex keep_mutex;
    spawn(*rt, acquire_and_record(sem, j, 1, 1, keep, keep_mutex));
    ASSERT_TRUE(eventually([&] { return j.arrived.load() == 1; }));
    run(*rt, []() -> Task<void> { co_return; }()); // the task is now parked
    EXPECT_TRUE(j.snapshot().empty());
    sem.close();
    ASSERT_TRUE(eventually([&] { return j.snapshot().size() == 1; }));
    EXPECT_EQ(j.snapshot(), std::vector<int>{0});
    EXPECT_EQ(run(*rt, sem.acquire()), std::nullopt);
    EXPECT_FALSE(sem.try_acquire());
}

} // namespace
} // namespace tovalo::platform::async
