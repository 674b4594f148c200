// Many tasks with a bound on how many run at once.
#include "platform/async/bounded.hpp"

#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>

namespace tovalo::platform::async {
namespace {

using namespace std::chrono_literals;

// Tracks how many tasks are between their start and the end of their hold, and the highest such
// number. The fields are atomic so that tasks on different threads can update them.
struct Gauge {
    std::atomic<int> now{0};
    std::atomic<int> peak{0};
};

Task<int> tracked(Gauge* gauge, int value, Duration hold) {
    const int now = ++gauge->now;
    int peak = gauge->peak.load();
    // A failed exchange loads the current peak into the local variable. The loop thus ends when
    // this task's count is stored or when another task has stored one at least as high.
    while (now > peak && !gauge->peak.compare_exchange_weak(peak, now)) {}
    co_await sleep(hold);
    --gauge->now;
    co_return value;
}

Task<int> failing() {
    throw std::runtime_error("stopped");
    // Never reached, but co_return is what makes this function a coroutine. Without it the
    // exception would leave the call to failing() itself instead of ending up in the task.
    co_return 0;
}

TEST(RunBounded, NeverExceedsTheLimitAndKeepsEveryResult) {
    auto rt = testing::make_runtime();
    Gauge gauge;
    auto finished = testing::run(*rt, run_bounded(200, 64, [&](std::size_t i) {
        return tracked(&gauge, static_cast<int>(i), 5ms);
    }));
    // The check is for equality: with 200 tasks of 5ms each, a runner that stays below 64 fails
    // just like one that goes above.
    EXPECT_EQ(gauge.peak.load(), 64);
    ASSERT_EQ(finished.size(), 200u);
    std::set<std::size_t> indices;
    for (const auto& f : finished) {
        ASSERT_TRUE(f.value);
        EXPECT_EQ(*f.value, static_cast<int>(f.index));
        indices.insert(f.index);
    }
    // A set drops repeats, so 200 distinct indices among 200 results mean that no task was
    // reported twice.
    EXPECT_EQ(indices.size(), 200u);
}

TEST(RunBounded, ResultsComeInCompletionOrder) {
    auto rt = testing::make_runtime();
    Gauge gauge;
    // The first task holds longest, so it finishes last.
    auto finished = testing::run(*rt, run_bounded(3, 3, [&](std::size_t i) {
        return tracked(&gauge, static_cast<int>(i), i == 0 ? 150ms : 10ms);
    }));
    ASSERT_EQ(finished.size(), 3u);
    EXPECT_EQ(finished.back().index, 0u);
}

TEST(RunBounded, ATaskThatThrowsGivesNoValueAndTheOthersGoOn) {
    auto rt = testing::make_runtime();
    Gauge gauge;
    // With a limit of 1 the tasks run one after another, so the later ones can only run if the
    // failure of task 1 does not end the whole run.
    auto finished = testing::run(*rt, run_bounded(4, 1, [&](std::size_t i) {
        return i == 1 ? failing() : tracked(&gauge, static_cast<int>(i), 1ms);
    }));
    ASSERT_EQ(finished.size(), 4u);
    for (const auto& f : finished) EXPECT_EQ(f.value.has_value(), f.index != 1) << f.index;
    EXPECT_TRUE(testing::run(*rt, run_bounded(0, 4, [&](std::size_t) { return failing(); })).empty());
}

} // namespace
} // namespace tovalo::platform::async
