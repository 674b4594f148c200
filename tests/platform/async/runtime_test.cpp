#include "platform/async/runtime.hpp"

#include "platform/async/channel.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

namespace tovalo::platform::async {
namespace {

using namespace std::chrono_literals;
using testing::advance_when_asleep;
using testing::eventually;
using testing::make_runtime;
using testing::run;

TEST(Elapsed, MessageNamesTheBound) {
    struct Case {
        Duration bound;
        const char* text;
    };
    for (const auto& c : {Case{30s, "deadline of 30 seconds elapsed"}, Case{1s, "deadline of 1 second elapsed"},
                          Case{250ms, "deadline of 250 milliseconds elapsed"},
                          Case{1500ms, "deadline of 1.5 seconds elapsed"},
                          Case{std::chrono::hours{24 * 14}, "deadline of 1209600 seconds elapsed"}}) {
        EXPECT_EQ(Elapsed{c.bound}.message(), c.text);
    }
}

TEST(Runtime, SpawnedTaskFailureIsLoggedAndSwallowed) {
    auto rt = make_runtime();
    std::atomic<bool> after{false};
    log::capture_start();
    spawn(*rt, []() -> Task<void> {
        throw std::runtime_error("boom in task");
        co_return;
    }());
    // Coroutine lambdas take what they use as parameters: a capture would dangle
    // once the lambda object dies at the end of the statement.
    spawn(*rt, [](std::atomic<bool>& flag) -> Task<void> {
        flag = true;
        co_return;
    }(after));
    // The two tasks may run in either order on different workers.
    constexpr std::string_view kLine = "tovalo::platform::async: a spawned task failed: boom in task";
    EXPECT_TRUE(eventually([&] { return after.load(); }));
    EXPECT_TRUE(eventually([&] { return log::capture_peek().find(kLine) != std::string::npos; }))
        << log::capture_peek();
    rt->shutdown();
    (void)log::capture_take();
}

TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
    auto rt = make_runtime();
    auto r = block_on(*rt, []() -> Task<int> { co_return 42; }(), 1s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 42);
    EXPECT_THROW((void)block_on(*rt, []() -> Task<int> {
        throw std::logic_error("bad");
        co_return 1;
    }(), 1s), std::logic_error);
}

// A task still running when the caller freed what it used read freed memory.
TEST(Runtime, BlockOnGivesUpAtItsLimitAndCancelsTheTask) {
    auto rt = make_runtime();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const auto start = std::chrono::steady_clock::now();
    auto r = block_on(*rt, [](auto flag) -> Task<int> {
        try {
            co_await sleep(10s);
        } catch (const boost::system::system_error&) {
            *flag = true;
            throw;
        }
        co_return 1;
    }(cancelled), 50ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Elapsed{50ms});
    EXPECT_EQ(r.error().message(), "deadline of 50 milliseconds elapsed");
    // The inner 10 s sleep would have ended with a value.
    EXPECT_GE(took, 50ms);
    // Ended before the return, so the caller may free what it used.
    EXPECT_TRUE(cancelled->load());
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkers) {
    // One worker: if the blocking call ran on it, the task that releases the
    // call could never run.
    auto rt = make_runtime(nullptr, 1);
    std::promise<void> release;
    auto released = release.get_future();
    auto result = run(*rt, [&]() -> Task<std::pair<int, bool>> {
        const auto worker = std::this_thread::get_id();
        spawn(*rt, [](std::promise<void>& p) -> Task<void> {
            p.set_value();
            co_return;
        }(release));
        std::thread::id blocking_thread;
        int v = co_await spawn_blocking(*rt, [&] {
            blocking_thread = std::this_thread::get_id();
            released.wait();
            return 7;
        });
        co_return std::pair{v, blocking_thread != worker};
    }());
    EXPECT_EQ(result.first, 7);
    EXPECT_TRUE(result.second);

    EXPECT_THROW(run(*rt, spawn_blocking(*rt, []() -> int { throw std::runtime_error("in pool"); })),
                 std::runtime_error);
    run(*rt, spawn_blocking(*rt, [] {}));
}

TEST(Runtime, CancelledSpawnBlockingReturnsAtOnce) {
    auto rt = make_runtime();
    std::promise<void> release;
    auto released = release.get_future().share();
    auto r = run(*rt, timeout(30ms, spawn_blocking(*rt, [released] {
                     released.wait();
                     return 1;
                 })));
    EXPECT_EQ(r, std::unexpected(Elapsed{30ms}));
    release.set_value();
}

TEST(Runtime, ACallThePoolDropsAtShutdownStillFreesItsCoroutine) {
    auto rt = std::make_unique<Runtime>(Runtime::Options{.worker_threads = 1, .blocking_threads = 1, .clock = nullptr});
    // The pool's one thread is held, so the call below waits in its queue.
    std::promise<void> holding;
    std::promise<void> release;
    auto released = release.get_future();
    boost::asio::post(rt->blocking_pool(), [&] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> frame = token;
    std::promise<void> awaiting;
    spawn(*rt, [](std::shared_ptr<int> keep, std::promise<void>& about_to_await, Runtime& r) -> Task<void> {
        about_to_await.set_value();
        co_await spawn_blocking(r, [] {});
        (void)keep;
    }(std::move(token), awaiting, *rt));
    awaiting.get_future().wait();
    // A stopped pool never runs the queued call: it drops it when destroyed.
    rt->blocking_pool().stop();
    release.set_value();
    rt.reset();
    EXPECT_TRUE(frame.expired()) << "the coroutine waiting for the dropped call was never freed";
}

TEST(Runtime, ABlockingCallEndsWithTheRuntimeItsCallerRunsOn) {
    // Started without naming a runtime, as most of the program does. Were it
    // left to another runtime's pool, its result would be posted into this one
    // once it is freed.
    auto rt = make_runtime();
    Runtime* const own = rt.get();
    std::atomic<int> on_own_pool{-1};
    std::atomic<bool> saw_the_stop{false};
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> frame = token;
    spawn(*rt, [](std::shared_ptr<int> keep, Runtime& r, std::atomic<int>& own_pool,
                  std::atomic<bool>& stop_seen) -> Task<void> {
        co_await spawn_blocking([&] {
            own_pool = r.blocking_pool().running_in_this_thread() ? 1 : 0;
            if (own_pool == 0) return;
            // Held until the runtime's end has begun: that end waits for it.
            stop_seen = eventually([&] { return r.io_context().stopped(); });
        });
        (void)keep;
    }(std::move(token), *own, on_own_pool, saw_the_stop));
    // Elsewhere the call returns at once and the task ends on its own, so
    // that the runtime is freed only once nothing will post into it.
    ASSERT_TRUE(eventually([&] { return on_own_pool == 1 || frame.expired(); }));
    EXPECT_EQ(on_own_pool, 1) << "the call ran on another runtime's pool";
    rt.reset();
    EXPECT_TRUE(saw_the_stop);
    EXPECT_TRUE(frame.expired()) << "the coroutine waiting for the call was never freed";
}

TEST(RuntimeDeathTest, ABlockingJobPostedToAnotherRuntimesPoolAbortsTheTest) {
    // Its result would be posted back to the poster's runtime, whose end does
    // not wait for the other pool: the test build stops at the post itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto rt = make_runtime();
            auto done = block_on(
                *rt,
                []() -> Task<int> { co_return co_await spawn_blocking(Runtime::global(), [] { return 1; }); }(), 10s);
            (void)done;
        },
        "a worker of the runtime at 0x[0-9a-f]+ posted a blocking job to the pool of the global runtime");
}

TEST(Runtime, WorkNamingNoRuntimeStaysOnTheCallersRuntime) {
    auto rt = make_runtime();
    auto named = block_on(*rt, [](Runtime* own) -> Task<bool> {
        co_return &Runtime::or_global(nullptr) == own;
    }(rt.get()), 10s);
    ASSERT_TRUE(named.has_value());
    EXPECT_TRUE(*named) << "work that names no runtime went to another runtime than its caller's";
    EXPECT_EQ(&Runtime::or_global(nullptr), &Runtime::global()) << "off any worker, the global runtime";
}

TEST(Runtime, SleepOnTheSystemClock) {
    auto rt = make_runtime();
    const auto start = std::chrono::steady_clock::now();
    run(*rt, sleep(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Runtime, ManualClockWakesSleepersAtTheirDeadline) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock);
    std::atomic<int> woken{0};
    for (auto d : {60s, 120s}) {
        spawn(*rt, [](Duration d, std::atomic<int>& count) -> Task<void> {
            co_await sleep(d);
            ++count;
        }(d, woken));
    }
    advance_when_asleep(*rt, *clock, 2, 59s);
    // Both still asleep: the first is due in a second.
    EXPECT_EQ(rt->manual_sleepers(), 2u);
    EXPECT_EQ(rt->manual_sleepers_due_within(1s), 1u);
    EXPECT_EQ(woken.load(), 0);
    clock->advance(1s);
    EXPECT_TRUE(eventually([&] { return woken.load() == 1; }));
    clock->advance(60s);
    EXPECT_TRUE(eventually([&] { return woken.load() == 2; }));
    EXPECT_EQ(rt->manual_sleepers(), 0u);

    // A fortnight passes in one step; a deadline already reached does not wait.
    run(*rt, [&]() -> Task<void> {
        co_await sleep_until(clock->monotonic_now());
        co_await sleep(0s);
    }());
    std::atomic<bool> fortnight{false};
    spawn(*rt, [](std::atomic<bool>& flag) -> Task<void> {
        co_await sleep(std::chrono::hours{24 * 14});
        flag = true;
    }(fortnight));
    advance_when_asleep(*rt, *clock, 1, std::chrono::hours{24 * 14});
    EXPECT_TRUE(eventually([&] { return fortnight.load(); }));
}

TEST(Runtime, TimeoutFollowsTheClock) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock);
    EXPECT_EQ(run(*rt, timeout(60s, []() -> Task<int> { co_return 5; }())), 5);

    std::promise<std::expected<int, Elapsed>> done;
    auto result = done.get_future();
    spawn(*rt, [](std::promise<std::expected<int, Elapsed>>& p) -> Task<void> {
        p.set_value(co_await timeout(60s, []() -> Task<int> {
            co_await sleep(120s);
            co_return 1;
        }()));
    }(done));
    advance_when_asleep(*rt, *clock, 2, 60s);
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "deadline of 60 seconds elapsed");
    EXPECT_TRUE(eventually([&] { return rt->manual_sleepers() == 0; })); // the inner sleep was cancelled

    // An exception from the task is not mistaken for the deadline.
    EXPECT_THROW(run(*rt, timeout(60s, []() -> Task<void> {
                     throw std::runtime_error("inner");
                     co_return;
                 }())),
                 std::runtime_error);
}

// The bound counts from the call: a clock that moves after the task has started
// but before the timer branch ran still ends the wait.
TEST(Runtime, TimeoutCountsFromTheCallNotFromTheTimersStart) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock);
    std::promise<std::expected<int, Elapsed>> done;
    auto result = done.get_future();
    spawn(*rt, [](std::promise<std::expected<int, Elapsed>>& p, ManualClock& c) -> Task<void> {
        p.set_value(co_await timeout(10s, [](ManualClock& c) -> Task<int> {
            // Another thread answers the request sent here by moving the clock.
            c.advance(10s);
            co_await sleep(std::chrono::hours{1});
            co_return 1;
        }(c)));
    }(done, *clock));
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_FALSE(result.get().has_value());
}

// A deadline worked out before the clock moved ends the wait at that instant:
// it does not count again from the clock's reading at the call.
TEST(Runtime, TimeoutAtEndsAtItsInstantHoweverLateTheCall) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock);
    const auto deadline = clock->monotonic_now() + 10s;
    clock->advance(6s);
    std::promise<std::expected<int, Elapsed>> done;
    auto result = done.get_future();
    spawn(*rt, [](std::promise<std::expected<int, Elapsed>>& p, std::chrono::steady_clock::time_point at) -> Task<void> {
        p.set_value(co_await timeout_at(at, []() -> Task<int> {
            co_await sleep(std::chrono::hours{1});
            co_return 1;
        }()));
    }(done, deadline));
    advance_when_asleep(*rt, *clock, 2, 4s);
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().bound, 4s);

    // An instant already past ends the wait at once; a task done first keeps its value.
    EXPECT_FALSE(run(*rt, timeout_at(clock->monotonic_now() - 1s, []() -> Task<int> {
                     co_await sleep(std::chrono::hours{1});
                     co_return 1;
                 }())).has_value());
    EXPECT_EQ(run(*rt, timeout_at(clock->monotonic_now() + 60s, []() -> Task<int> { co_return 5; }())), 5);
}

// A value handed over at the moment the deadline passes is either the result of
// the timeout or still in the channel: never both, never lost.
TEST(Runtime, TimeoutRacingCompletionHasExactlyOneOutcome) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock, 3);
    int values = 0, elapsed = 0;
    for (int i = 0; i < 100; ++i) {
        auto [tx, rx] = channel<int>(1);
        std::promise<std::expected<std::optional<int>, Elapsed>> done;
        auto result = done.get_future();
        spawn(*rt, [](auto& p, Receiver<int>& r) -> Task<void> { p.set_value(co_await timeout(60s, r.recv())); }(
                       done, rx));
        ASSERT_TRUE(eventually([&] { return rt->manual_sleepers() == 1; }));
        std::latch go(2);
        std::jthread sender([&] {
            go.arrive_and_wait();
            ASSERT_TRUE(tx.try_send(i).has_value());
        });
        std::jthread advancer([&] {
            go.arrive_and_wait();
            clock->advance(60s);
        });
        sender.join();
        advancer.join();
        ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
        auto r = result.get();
        if (r.has_value()) {
            ++values;
            EXPECT_EQ(*r, std::optional<int>(i));
            EXPECT_EQ(rx.try_recv(), std::nullopt);
        } else {
            ++elapsed;
            EXPECT_EQ(rx.try_recv(), std::optional<int>(i));
        }
        ASSERT_TRUE(eventually([&] { return rt->manual_sleepers() == 0; }));
    }
    EXPECT_EQ(values + elapsed, 100);
    RecordProperty("value_outcomes", values);
    RecordProperty("elapsed_outcomes", elapsed);
}

TEST(Runtime, CancellingATimeoutCancelsBothItsBranches) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock);
    std::promise<std::expected<std::expected<int, Elapsed>, Elapsed>> done;
    auto result = done.get_future();
    spawn(*rt, [](auto& p) -> Task<void> {
        p.set_value(co_await timeout(10s, timeout(60s, []() -> Task<int> {
                                         co_await sleep(120s);
                                         co_return 1;
                                     }())));
    }(done));
    advance_when_asleep(*rt, *clock, 3, 10s);
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Elapsed{10s});
    EXPECT_TRUE(eventually([&] { return rt->manual_sleepers() == 0; }));
}

// A value that counts its releases, like a lock guard.
struct Released {
    std::shared_ptr<std::atomic<int>> count;
    explicit Released(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
    Released(Released&& other) noexcept : count(std::move(other.count)) {}
    Released& operator=(Released&&) = delete;
    ~Released() {
        if (count) ++*count;
    }
};

// A runtime that ends while a timeout is in flight unwinds its caller too:
// the branches are dropped unfinished, and the caller parked on their race
// must not be left holding the race (and the race the caller).
TEST(Runtime, ARuntimeEndingDuringATimeoutFreesItsCaller) {
    auto released = std::make_shared<std::atomic<int>>(0);
    {
        auto clock = std::make_shared<ManualClock>();
        auto rt = make_runtime(clock);
        spawn(*rt, [](Released guard) -> Task<void> {
            (void)co_await timeout(1h, []() -> Task<void> { co_await sleep(2h); }());
        }(Released(released)));
        ASSERT_TRUE(eventually([&] { return rt->manual_sleepers() == 2; }));
    }
    EXPECT_EQ(released->load(), 1);
}

TEST(Runtime, AValueArrivingAfterTheCallerWasCancelledIsStillReleased) {
    auto rt = make_runtime();
    auto releases = std::make_shared<std::atomic<int>>(0);
    std::promise<bool> elapsed;
    auto result = elapsed.get_future();
    // The inner task swallows its cancellation and still produces its value
    // after the outer bound has unwound the caller.
    spawn(*rt, [](std::promise<bool>& p, std::shared_ptr<std::atomic<int>> count) -> Task<void> {
        auto inner = [](std::shared_ptr<std::atomic<int>> c) -> Task<Released> {
            try {
                co_await sleep(10s);
            } catch (...) {
            }
            std::this_thread::sleep_for(50ms);
            co_return Released{std::move(c)};
        };
        auto r = co_await timeout(20ms, timeout(60s, inner(std::move(count))));
        p.set_value(!r.has_value());
    }(elapsed, releases));
    ASSERT_EQ(result.wait_for(testing::kHangGuard), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_TRUE(eventually([&] { return releases->load() >= 1; }));
}

// A task may be handed a caller's local by reference. When the caller is
// cancelled, the task hears of it, and the caller's frame stays until the task
// has ended, however late. The task here swallows its cancellation and waits
// once more, on the clock, before it writes the local: had the caller left at
// once, that write would land in freed memory.
TEST(Runtime, ACancelledTimeoutCallerLeavesOnlyOnceItsTaskHasEnded) {
    auto clock = std::make_shared<ManualClock>();
    auto rt = make_runtime(clock);
    struct Trace {
        std::atomic<bool> task_cancelled{false};
        std::atomic<bool> task_ended{false};
        std::atomic<bool> caller_ended{false};
        std::atomic<bool> caller_saw_abort{false};
        std::atomic<int> local_seen{-1};
    };
    auto trace = std::make_shared<Trace>();
    auto caller = [](std::shared_ptr<Trace> t) -> Task<void> {
        auto task = [](int& local, std::shared_ptr<Trace> tr) -> Task<void> {
            try {
                co_await sleep(1h);
            } catch (const boost::system::system_error&) {
                tr->task_cancelled = true;
            }
            co_await boost::asio::this_coro::reset_cancellation_state();
            co_await sleep(1s);
            local += 1;
            tr->task_ended = true;
        };
        auto local = std::make_unique<int>(0);
        try {
            (void)co_await timeout(1h, task(*local, t));
        } catch (const boost::system::system_error& e) {
            t->caller_saw_abort = e.code() == boost::asio::error::operation_aborted;
        }
        t->local_seen = t->task_ended ? *local : -1;
        t->caller_ended = true;
    };
    auto handle = spawn_with_handle(*rt, caller(trace));
    // Both the task and the timeout's timer are asleep: the caller waits.
    ASSERT_TRUE(eventually([&] { return rt->manual_sleepers() == 2; }));
    handle.abort();
    // The task is asleep once more, its timer gone. A caller that did not wait
    // for it would end meanwhile: it is given the time to.
    ASSERT_TRUE(eventually([&] { return trace->task_cancelled && rt->manual_sleepers() == 1; }));
    (void)eventually([&] { return trace->caller_ended.load(); }, 500ms);
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
    EXPECT_TRUE(trace->caller_saw_abort);
    EXPECT_EQ(trace->local_seen.load(), 1) << "the caller left before its task had ended";
    EXPECT_EQ(rt->manual_sleepers(), 0u);
}

// The same for block_on: what its caller frees once it returns, its task may
// still use. This task is slower to end than block_on's report of a slow task
// (5 s), which is logged while block_on goes on waiting.
TEST(Runtime, BlockOnReturnsOnlyOnceItsCancelledTaskHasEnded) {
    auto rt = make_runtime();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto local = std::make_unique<int>(0);
    log::capture_start();
    auto r = block_on(*rt, [](int& value, std::shared_ptr<std::atomic<bool>> caller_returned) -> Task<void> {
        try {
            co_await sleep(1h);
        } catch (const boost::system::system_error&) {
        }
        (void)eventually([&] { return caller_returned->load(); }, 6500ms);
        value += 1;
    }(*local, returned), 20ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Elapsed{20ms});
    EXPECT_EQ(*local, 1) << "block_on returned before its task had ended";
    local.reset();
    *returned = true;
    EXPECT_NE(log::capture_take().find("A task cancelled at its limit of 20 ms has not ended 5 s later; still waiting "
                                       "for it"),
              std::string::npos);
}

// A task that owns all it uses may be left at the limit: the caller returns
// at once although the task does not stop (it went on into a call that does
// not return), and the task still ends, later, on its own.
TEST(Runtime, BlockOnLeavesATaskThatOwnsItsStateAtTheLimit) {
    auto rt = make_runtime();
    auto gate = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto r = block_on(*rt, [](std::shared_future<void> open, std::shared_ptr<std::atomic<bool>> ended) -> Task<void> {
        open.wait();
        *ended = true;
        co_return;
    }(gate->get_future().share(), ended), 20ms, AtLimit::LeaveIt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Elapsed{20ms});
    EXPECT_FALSE(ended->load());
    gate->set_value();
    EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

TEST(Runtime, GlobalRuntimeFollowsAnInstalledClock) {
    auto clock = std::make_shared<ManualClock>();
    Runtime::set_global_clock_for_tests(clock);
    auto& rt = Runtime::global();
    EXPECT_EQ(rt.clock_ptr(), clock);
    std::atomic<bool> woken{false};
    spawn([](std::atomic<bool>& flag) -> Task<void> {
        co_await sleep(120s);
        flag = true;
    }(woken));
    advance_when_asleep(rt, *clock, 1, 120s);
    EXPECT_TRUE(eventually([&] { return woken.load(); }));
    Runtime::set_global_clock_for_tests(nullptr);
    EXPECT_FALSE(rt.clock().is_manual());
    EXPECT_EQ(run(rt, spawn_blocking([] { return 3; })), 3);
}

// ---- clocks -------------------------------------------------------------------

TEST(ManualClock, AdvanceMovesBothTimes) {
    ManualClock clock;
    const auto wall = clock.wall_now();
    const auto mono = clock.monotonic_now();
    clock.advance(90s);
    EXPECT_EQ(clock.wall_now() - wall, 90s);
    EXPECT_EQ(clock.monotonic_now() - mono, 90s);
    clock.set_wall(Clock::WallTime{std::chrono::seconds{1'800'000'000}});
    EXPECT_EQ(clock.wall_now(), Clock::WallTime{std::chrono::seconds{1'800'000'000}});
    EXPECT_EQ(clock.monotonic_now() - mono, 90s);
}

// The waiter of these tests notes the clock's time whenever it looks at its
// condition, and holds `m` from then until it blocks in the condition variable
// or has written its outcome: once it has looked at `seen` or later, taking
// `m` finds it in one of the two states, having seen that time.
void settle_after_look(std::mutex& m, const std::atomic<Clock::MonoTime>& last_look, Clock::MonoTime seen) {
    ASSERT_TRUE(eventually([&] { return last_look.load() >= seen; }));
    std::lock_guard settled(m);
}

TEST(ManualClock, WaitUntilWakesWhenAdvancePassesTheDeadline) {
    ManualClock clock;
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> outcome{-1};
    std::atomic<Clock::MonoTime> last_look{};
    const auto start = clock.monotonic_now();
    const auto deadline = start + 30s;
    std::jthread waiter([&] {
        std::unique_lock lock(m);
        outcome = clock.wait_until(cv, lock, deadline, [&] { return last_look = clock.monotonic_now(), false; }) ? 1 : 0;
    });
    settle_after_look(m, last_look, start);
    clock.advance(29s);
    // The waiter looks again once it sees the time move; short of its
    // deadline it goes back to waiting.
    settle_after_look(m, last_look, start + 29s);
    EXPECT_EQ(outcome.load(), -1);
    clock.advance(1s);
    EXPECT_TRUE(eventually([&] { return outcome.load() == 0; }));
}

TEST(ManualClock, WaitUntilReturnsWhenReadyWithoutTimeMoving) {
    ManualClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::atomic<int> outcome{-1};
    std::atomic<Clock::MonoTime> last_look{};
    const auto start = clock.monotonic_now();
    std::jthread waiter([&] {
        std::unique_lock lock(m);
        outcome = clock.wait_until(cv, lock, start + 30s, [&] { return last_look = clock.monotonic_now(), ready; }) ? 1 : 0;
    });
    settle_after_look(m, last_look, start);
    EXPECT_EQ(outcome.load(), -1);
    {
        std::lock_guard g(m);
        ready = true;
    }
    cv.notify_all();
    EXPECT_TRUE(eventually([&] { return outcome.load() == 1; }));
}

// Many waiters and advances racing: no waiter misses the step that reaches its deadline.
TEST(ManualClock, WaitUntilNeverMissesAnAdvance) {
    ManualClock clock;
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> woken{0};
    const auto start = clock.monotonic_now();
    std::vector<std::jthread> waiters;
    for (int i = 1; i <= 8; ++i) {
        waiters.emplace_back([&, i] {
            std::unique_lock lock(m);
            clock.wait_until(cv, lock, start + std::chrono::seconds{i}, [] { return false; });
            ++woken;
        });
    }
    for (int i = 0; i < 8; ++i) clock.advance(1s);
    EXPECT_TRUE(eventually([&] { return woken.load() == 8; }));
}

TEST(SystemClock, WaitUntilHonoursTheDeadline) {
    auto clock = SystemClock::shared();
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(clock->wait_until(cv, lock, clock->monotonic_now() + 20ms, [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_TRUE(clock->wait_until(cv, lock, clock->monotonic_now() + 1s, [] { return true; }));
}

} // namespace
} // namespace tovalo::platform::async
