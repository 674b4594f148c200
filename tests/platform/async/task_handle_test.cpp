// A task started with a handle reports its value, or why it did not end
// normally, to every joiner, and can be aborted.
#include "platform/async/task_handle.hpp"
#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tovalo::platform::async {
namespace {

using namespace std::chrono_literals;

Task<int> answer(int value) { co_return value; }

Task<int> throwing() {
    co_await sleep(Duration::zero());
    throw std::runtime_error("broken");
}

Task<void> asleep() { co_await sleep(24h); }

// These wrappers turn a join into a task that run() can drive. The handle is taken by value, so
// the coroutine's frame keeps a handle of its own for as long as it waits.
Task<std::expected<int, std::string>> join(TaskHandle<int> handle) { co_return co_await handle.join(); }
Task<std::expected<void, std::string>> join_void(TaskHandle<> handle) { co_return co_await handle.join(); }

TEST(TaskHandle, GivesTheValueOrTheAbnormalEnd) {
    auto rt = testing::make_runtime();
    EXPECT_EQ(testing::run(*rt, join(spawn_with_handle(*rt, answer(7)))), 7);
    auto failed = testing::run(*rt, join(spawn_with_handle(*rt, throwing())));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the task failed: broken");
}

TEST(TaskHandle, TheValueGoesToTheFirstJoinAndTheEndToEveryOne) {
    auto rt = testing::make_runtime();
    // Each join below gets a copy of this handle, and the copies share one task: the first takes
    // the 7, so the second finds the end but no value. A void task has no value to hand over,
    // which is why its joins can all succeed.
    const auto handle = spawn_with_handle(*rt, answer(7));
    EXPECT_EQ(testing::run(*rt, join(handle)), 7);
    auto second = testing::run(*rt, join(handle));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "the task's value went to an earlier join");
    EXPECT_TRUE(handle.is_finished());

    const auto without_value = spawn_with_handle(*rt, []() -> Task<void> { co_return; }());
    EXPECT_TRUE(testing::run(*rt, join_void(without_value)));
    EXPECT_TRUE(testing::run(*rt, join_void(without_value)));
    EXPECT_TRUE(testing::run(*rt, join_void(TaskHandle<>{}))) << "an empty handle has nothing to wait for";
}

TEST(TaskHandle, AnAbortedTaskEndsAtItsNextWait) {
    // The manual clock is never advanced, so the 24 h sleeps cannot finish by themselves and only
    // abort() can end these tasks.
    auto rt = testing::make_runtime(std::make_shared<ManualClock>());
    const auto valued = spawn_with_handle(*rt, []() -> Task<int> {
        co_await sleep(24h);
        co_return 1;
    }());
    const auto plain = spawn_with_handle(*rt, asleep());
    // Both tasks must be asleep before the aborts, so that each is ended at a wait it has really
    // reached.
    ASSERT_TRUE(testing::eventually([&] { return rt->manual_sleepers() == 2; }));
    EXPECT_FALSE(valued.is_finished());
    valued.abort();
    plain.abort();
    auto ended = testing::run(*rt, join(valued));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "the task was aborted");
    auto plain_ended = testing::run(*rt, join_void(plain));
    ASSERT_FALSE(plain_ended);
    EXPECT_EQ(plain_ended.error(), "the task was aborted");
    EXPECT_TRUE(valued.is_finished());
}

TEST(TaskHandle, ATaskDestroyedBeforeItsEndIsReportedCancelled) {
    auto stopped = testing::make_runtime();
    // Parked on the runtime's own timer, so the shutdown destroys the task
    // whether or not it has started (a wait the task itself owned would keep
    // it alive).
    auto handle = spawn_with_handle(*stopped, []() -> Task<int> {
        co_await sleep(24h);
        co_return 1;
    }());
    stopped->shutdown();
    stopped.reset();
    // The join needs a second runtime because the first is already destroyed; the handle outlives
    // the runtime that ran its task and still reports how it ended.
    auto rt = testing::make_runtime();
    auto ended = testing::run(*rt, join(std::move(handle)));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "the task was cancelled before it ended");
}

} // namespace
} // namespace tovalo::platform::async
