// The session workspace run lock admits one holder at a time, in arrival order.
#include "chat/session_workspace_run_lock.hpp"

#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace tovalo::chat {
namespace {

using namespace std::chrono_literals;

struct Order {
    std::mutex mutex;
    std::vector<int> taken;
    int holding = 0;
    int most_holding = 0;
};

platform::async::Task<void> hold_briefly(std::shared_ptr<Order> order, int id) {
    auto held = co_await lock_session_workspace_run();
    {
        std::lock_guard lock(order->mutex);
        order->taken.push_back(id);
        order->most_holding = std::max(order->most_holding, ++order->holding);
    }
    co_await platform::async::sleep(5ms);
    std::lock_guard lock(order->mutex);
    --order->holding;
}

TEST(SessionWorkspaceRunLock, AdmitsOneHolderAtATimeInArrivalOrder) {
    // One worker runs the spawned tasks in turn, each up to its wait on the lock,
    // so they arrive in the order they were spawned.
    auto rt = tovalo::testing::make_runtime(nullptr, 1);
    auto order = std::make_shared<Order>();
    auto first = tovalo::testing::run(*rt, lock_session_workspace_run());
    for (int id = 1; id <= 4; ++id) {
        platform::async::spawn(*rt, hold_briefly(order, id));
    }
    EXPECT_TRUE(order->taken.empty()) << "nobody gets in while it is held";
    first.reset();
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        std::lock_guard lock(order->mutex);
        return order->taken.size() == 4 && order->holding == 0;
    }));
    std::lock_guard lock(order->mutex);
    EXPECT_EQ(order->taken, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(order->most_holding, 1);
}

} // namespace
} // namespace tovalo::chat
