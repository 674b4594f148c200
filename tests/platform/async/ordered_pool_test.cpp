/*
 * Checks two helpers that spread work over a bounded number of threads. One maps a list and
 * returns a slot per item in input order, empty where the function threw; the other calls a
 * function once for each index below a count. Both are done when they return, so the tests read
 * results and counters right after the call.
 */
#include "platform/async/ordered_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovalo::platform::async {
namespace {

TEST(OrderedPool, ResultsKeepInputOrderAndStayWithinTheBound) {
    std::vector<int> items(300);
    std::iota(items.begin(), items.end(), 0);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    const auto results = map_in_order(std::span<const int>(items), [&](const int& item) {
        // fetch_add returns the count before this item, hence the + 1. The loop below raises the
        // highest count seen; a failed exchange reloads it, so a higher value from another thread
        // is not overwritten.
        const int now = running.fetch_add(1) + 1;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Later items finish first, so completion order differs from input order.
        std::this_thread::sleep_for(std::chrono::microseconds(300 - item));
        running.fetch_sub(1);
        return std::to_string(item);
    }, 4);
    ASSERT_EQ(results.size(), items.size());
    for (int i = 0; i < 300; ++i) EXPECT_EQ(results[i], std::to_string(i));
    // How many items really overlap depends on the scheduler, so only the bound of 4 is firm and
    // the lower check asks for no more than one.
    EXPECT_LE(most.load(), 4);
    EXPECT_GE(most.load(), 1);
}

TEST(OrderedPool, AThrowingItemGivesNothingAndTheOthersGoOn) {
    const std::vector<int> items{1, 2, 3, 4, 5};
    // The odd widths are the edges: 0 must still get the work done, and 64 is far more than the 5
    // items.
    for (std::size_t width : {0u, 1u, 3u, 64u}) {
        const auto results = map_in_order(std::span<const int>(items), [](const int& item) {
            if (item % 2 == 0) throw std::runtime_error("even");
            return item * 10;
        }, width);
        ASSERT_EQ(results.size(), 5u);
        EXPECT_EQ(results[0], 10);
        EXPECT_FALSE(results[1]);
        EXPECT_EQ(results[2], 30);
        EXPECT_FALSE(results[3]);
        EXPECT_EQ(results[4], 50);
    }
}

TEST(OrderedPool, EveryIndexRunsOnceAndAnEmptyListRunsNothing) {
    // One counter per index, so a skipped index shows as 0 and a repeated one as 2. The vector is
    // given its full size at once because atomics can be neither copied nor moved.
    std::vector<std::atomic<int>> calls(1000);
    run_indexed(calls.size(), 8, [&](std::size_t i) { calls[i].fetch_add(1); });
    for (const auto& c : calls) EXPECT_EQ(c.load(), 1);

    bool called = false;
    run_indexed(0, 8, [&](std::size_t) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_GE(default_pool_width(), 2u);
    EXPECT_LE(default_pool_width(), 16u);
}

} // namespace
} // namespace tovalo::platform::async
