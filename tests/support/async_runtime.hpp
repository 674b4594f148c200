// Small helpers for the runtime tests: a private runtime per test, running a
// task to its end from the test thread, and polling for a condition.
#pragma once

#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "support/hang_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace tovalo::testing {

using namespace std::chrono_literals;
using platform::async::Clock;
using platform::async::Duration;
using platform::async::ManualClock;
using platform::async::Runtime;
using platform::async::Task;

// The blocking pool keeps the program's bound: the calls of the code under test
// run on it, and some of them wait for others.
inline std::unique_ptr<Runtime> make_runtime(std::shared_ptr<Clock> clock = nullptr, unsigned workers = 2) {
    return std::make_unique<Runtime>(Runtime::Options{.worker_threads = workers, .blocking_threads = 0, .clock = std::move(clock)});
}

// Polls `pred` on real time; true once it holds, false after `limit`. Waiting
// for a condition the code brings about, leave the limit alone: the default
// is the hang guard, and a condition that does come true returns at once
// anyway. A shorter limit is only for a check that something does not happen
// soon, whose false answer proves nothing under load.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kHangGuard) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs `task` on `rt` and returns its result; fails the test once the hang
// guard elapses (real time: a task that waits on a manual clock must be
// started instead). A bound for a hang only: a call that takes a second alone
// takes a minute on a loaded machine, and must not fail for it.
inline constexpr Duration kRunLimit = kHangGuard;

template <class T>
T run(Runtime& rt, Task<T> task) {
    auto r = platform::async::block_on(rt, std::move(task), kRunLimit);
    if (!r) throw std::runtime_error("task did not finish: " + r.error().message());
    return std::move(*r);
}

inline void run(Runtime& rt, Task<void> task) {
    auto r = platform::async::block_on(rt, std::move(task), kRunLimit);
    if (!r) throw std::runtime_error("task did not finish: " + r.error().message());
}

// A task started on a runtime from the test thread, whose value the test
// takes once it is done.
template <class T>
class Started {
public:
    struct State {
        std::optional<T> value;
        std::atomic<bool> done{false};
    };

    Started() : state_(std::make_shared<State>()) {}
    bool done() const { return state_->done.load(); }
    // Waits (real time) for the task's end, at most `limit`: as for
    // `eventually`, the default is the hang guard.
    bool wait(std::chrono::milliseconds limit = kHangGuard) const {
        return eventually([s = state_] { return s->done.load(); }, limit);
    }
    // The value; the task must be done.
    T take() { return std::move(*state_->value); }

    static Task<void> drive(Task<T> task, std::shared_ptr<State> state) {
        auto value = co_await std::move(task);
        state->value.emplace(std::move(value));
        state->done = true;
    }
    std::shared_ptr<State> state_;
};

template <class T>
Started<T> start(Runtime& rt, Task<T> task) {
    Started<T> started;
    platform::async::spawn(rt, Started<T>::drive(std::move(task), started.state_));
    return started;
}

// Advances `clock` by `d` once `rt` has `sleepers` tasks asleep on it.
inline void advance_when_asleep(Runtime& rt, ManualClock& clock, std::size_t sleepers, Duration d) {
    ASSERT_TRUE(eventually([&] { return rt.manual_sleepers() >= sleepers; }));
    clock.advance(d);
}

// Advances `clock` by `d` once a task on `rt` sleeps until at most `d` from
// now: a task that also sleeps on a longer bound (a write's deadline) is not
// moved on while it waits for that.
inline void advance_when_due(Runtime& rt, ManualClock& clock, Duration d) {
    ASSERT_TRUE(eventually([&] { return rt.manual_sleepers_due_within(d) >= 1; }));
    clock.advance(d);
}

// Once `clock` was moved to just short of a bound: whether a task of `rt`
// still sleeps on it, due within `rest`. A move wakes the sleepers it reaches
// before it returns, so a bound that is shorter than it should be shows here
// at once, where waiting a little real time could only hope to see it.
inline bool still_asleep_within(Runtime& rt, Duration rest) { return rt.manual_sleepers_due_within(rest) >= 1; }

// The tasks parked on the process's locks now. Suites share a process, and a
// task an earlier test left parked counts too: take this before starting the
// tasks that are to park, and wait for the change.
inline std::size_t parked_now() { return platform::async::tasks_parked_on_locks_for_tests(); }

// Whether at least `tasks` more tasks than `before` (parked_now() before they
// started) are parked on the process's locks, within the usual wait. A test
// that holds a lock sees the task it started wait for it: once parked, the
// task cannot go on before the lock is let go, so checking that it has not
// finished is then a fact, not a race against a short wait.
inline bool parked_on_locks(std::size_t before, std::size_t tasks = 1) {
    return eventually([&] { return platform::async::tasks_parked_on_locks_for_tests() >= before + tasks; });
}

// The same for tasks waiting on a change of a watch channel (a stop signal,
// a settlement): parked, the task cannot go on before the value changes.
inline std::size_t parked_on_watches_now() { return platform::async::tasks_parked_on_watches_for_tests(); }
inline bool parked_on_watches(std::size_t before, std::size_t tasks = 1) {
    return eventually([&] { return platform::async::tasks_parked_on_watches_for_tests() >= before + tasks; });
}

// The same for tasks waiting on a channel: a receive of a one-shot, bounded
// or broadcast channel, a select over channels, a send into a full channel, a
// reservation or a wait for the receiver to close. Parked, the task cannot go
// on before the other side of the channel acts.
inline std::size_t parked_on_channels_now() { return platform::async::tasks_parked_on_channels_for_tests(); }
inline bool parked_on_channels(std::size_t before, std::size_t tasks = 1) {
    return eventually([&] { return platform::async::tasks_parked_on_channels_for_tests() >= before + tasks; });
}

} // namespace tovalo::testing
