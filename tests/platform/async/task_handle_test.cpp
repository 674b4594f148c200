// A joinable task reports its value, or why it did not end normally.
#include "platform/async/join_handle.hpp"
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

Task<std::expected<int, std::string>> join(JoinHandle<int> handle) { co_return co_await handle.join(); }

TEST(JoinHandle, GivesTheValueOrTheAbnormalEnd) {
    auto rt = testing::make_runtime();
    EXPECT_EQ(testing::run(*rt, join(spawn_joinable(*rt, answer(7)))), 7);
    auto failed = testing::run(*rt, join(spawn_joinable(*rt, throwing())));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the task failed: broken");
}

TEST(JoinHandle, ATaskDestroyedBeforeItsEndIsReportedCancelled) {
    auto stopped = testing::make_runtime();
    // Parked on the runtime's own timer, so the shutdown destroys the task
    // whether or not it has started (a wait the task itself owned would keep
    // it alive).
    auto handle = spawn_joinable(*stopped, []() -> Task<int> {
        co_await sleep(24h);
        co_return 1;
    }());
    stopped->shutdown();
    stopped.reset();
    auto rt = testing::make_runtime();
    auto ended = testing::run(*rt, join(std::move(handle)));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "the task was cancelled before it ended");
}

} // namespace
} // namespace tovalo::platform::async
