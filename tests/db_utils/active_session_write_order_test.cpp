#include "db_utils/settings_repository/active_session_write_order.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/async/runtime.hpp"

namespace tovalo::db_utils::active_session_write_order {
namespace {

using namespace std::chrono_literals;
namespace async = platform::async;

TEST(ActiveSessionWritePermit, ASecondWriterWaitsUntilTheFirstDropsItsPermit) {
    async::Runtime rt;
    auto first = async::block_on(rt, acquire_active_session_write_permit(), 2s);
    ASSERT_TRUE(first);

    std::atomic<bool> second_acquired{false};
    // The flag is a parameter, not a capture: the closure dies before the coroutine runs.
    async::spawn(rt, [](std::atomic<bool>& acquired) -> async::Task<void> {
        auto permit = co_await acquire_active_session_write_permit();
        acquired = true;
    }(second_acquired));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(second_acquired);

    first->reset();
    for (int i = 0; i < 2000 && !second_acquired; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(second_acquired);
    // The second permit was dropped at the end of its task.
    for (int i = 0; i < 2000 && !write_order().try_lock(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(write_order().try_lock().has_value());
}

} // namespace
} // namespace tovalo::db_utils::active_session_write_order
