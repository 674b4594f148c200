#include "db_utils/settings_repository/active_session_write_order.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"

namespace tovalo::db_utils::active_session_write_order {
namespace {

using namespace std::chrono_literals;
namespace async = platform::async;

TEST(ActiveSessionWritePermit, ASecondWriterWaitsUntilTheFirstDropsItsPermit) {
    async::Runtime rt;
    auto first = async::block_on(rt, acquire_active_session_write_permit(), tovalo::testing::kHangGuard);
    ASSERT_TRUE(first);

    std::atomic<bool> second_acquired{false};
    const auto parked_before = tovalo::testing::parked_now();
    // The flag is a parameter, not a capture: the closure dies before the coroutine runs.
    async::spawn(rt, [](std::atomic<bool>& acquired) -> async::Task<void> {
        auto permit = co_await acquire_active_session_write_permit();
        acquired = true;
    }(second_acquired));
    // Parked on the permit, the second writer cannot go on before it is let go.
    ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before));
    EXPECT_FALSE(second_acquired);

    first->reset();
    EXPECT_TRUE(tovalo::testing::eventually([&] { return second_acquired.load(); }));
    // The second permit was dropped at the end of its task.
    EXPECT_TRUE(tovalo::testing::eventually([&] { return write_order().try_lock().has_value(); }));
}

} // namespace
} // namespace tovalo::db_utils::active_session_write_order
