/*
 * Checks that the store keeps a single attempt, and that the exchange of an attempt can be claimed
 * once even when threads race for it.
 */
#include "runtime/auth0_state_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tovalo::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Auth0StateStore, OneAttemptAtATimeAndItsExchangeIsClaimedOnce) {
    auto store = Auth0StateStore::create();
    store->store_attempt("a", "verifier-a", "csrf-a", "https://s.test/");
    // Storing "b" replaces "a", which is why the size below is 1 and not 2.
    store->store_attempt("b", "verifier-b", "csrf-b", "https://s.test//");
    EXPECT_FALSE(store->get_attempt("a"));
    ASSERT_TRUE(store->get_attempt("b"));
    EXPECT_EQ(store->get_attempt("b")->server_url, "https://s.test//"); // untrimmed
    EXPECT_EQ(store->size(), 1u);

    EXPECT_FALSE(store->begin_exchange("missing"));
    EXPECT_EQ(store->size(), 1u); // nothing created

    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    // Eight threads claim the same key. Testing and setting the started flag must be one atomic
    // step, or two of them could win.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += store->begin_exchange("b") ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_FALSE(store->begin_exchange("b"));
    // Claiming marks the attempt but leaves it stored; removing it is a separate step.
    EXPECT_TRUE(store->get_attempt("b")->exchange_started);

    EXPECT_TRUE(store->remove_attempt("b"));
    EXPECT_FALSE(store->remove_attempt("b"));
    store->store_attempt("c", "v", "c", "u");
    store->clear();
    EXPECT_TRUE(store->empty());
}

} // namespace
} // namespace tovalo::runtime
