// The orders and rules of the chat contracts: active-run listing, the
// operation fallback's room making and scope query, timeline source order,
// sideways scrolling and review equality.
#include "chat/contracts/runs.hpp"
#include "chat/contracts/timeline.hpp"
#include "chat/contracts/tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tovalo::chat::contracts {
namespace {

// Keeps the list order, so a sorted list can be compared as a plain vector of session ids.
std::vector<std::string> ids(const std::vector<ChatActiveRun>& runs) {
    std::vector<std::string> out;
    for (const auto& run : runs) out.push_back(run.app_session_id);
    return out;
}

TEST(ChatContractRules, ActiveRunsNewestFirstThenByIdBytes) {
    // The last number is the update time and decides first: 20 puts A in front. B and A2 tie at
    // 10, so their ids decide and A2 moves ahead of B, against the input order.
    std::vector<ChatActiveRun> runs{{"B", "rb", 0, 10}, {"A", "ra", 0, 20}, {"A2", "ra2", 0, 10}};
    sort_active_runs(runs);
    EXPECT_EQ(ids(runs), (std::vector<std::string>{"A", "A2", "B"}));

    // With equal times only the ids count. Capital B comes before a, a prefix comes before the
    // longer id, and \xff comes last only if bytes compare as unsigned; as a signed char it would
    // land before "ab".
    std::vector<ChatActiveRun> prefixed{{"ab", "1", 0, 5}, {"a", "2", 0, 5}, {"a\xff", "3", 0, 5}, {"B", "4", 0, 5}};
    sort_active_runs(prefixed);
    EXPECT_EQ(ids(prefixed), (std::vector<std::string>{"B", "a", "ab", "a\xff"}));
}

// Builds entries under keys s0, s1 and so on, with a time that rises with the index. The optional
// extra entry z is still sending, and its 1000 is later than the time of every sent entry the
// tests below create.
OperationFallbackMap full_fallback(std::size_t sent, bool one_sending_newest) {
    OperationFallbackMap map;
    for (std::size_t i = 0; i < sent; ++i) {
        map[{"s" + std::to_string(i), "op"}] = ChatOperationLedgerEntry{std::nullopt, "sent", std::nullopt,
                                                                       static_cast<std::int64_t>(i), std::nullopt};
    }
    if (one_sending_newest) map[{"z", "op"}] = ChatOperationLedgerEntry{std::nullopt, "sending", std::nullopt, 1000, std::nullopt};
    return map;
}

TEST(ChatContractRules, FallbackMakesRoomOnlyFromUnsentEntries) {
    auto all_sent = full_fallback(256, false);
    // With 256 sent entries and a new key there is nothing that may be dropped, so the call fails
    // and leaves the map as it was.
    auto refused = make_room_in_operation_fallback(all_sent, {"new", "op"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "Chat operation fallback is full of sent authority; refusing to forget sent proof");
    EXPECT_EQ(all_sent.size(), 256u);
    // The key s7 is already in the map, so no room is needed and even a full map of sent entries
    // is accepted.
    EXPECT_TRUE(make_room_in_operation_fallback(all_sent, {"s7", "op"}));
    EXPECT_EQ(all_sent.size(), 256u);

    // 255 sent and one sending entry make 256. The sending one goes although it is the newest, and
    // the size ends at 255 because the call only makes room and does not insert the new key.
    auto one_sending = full_fallback(255, true);
    ASSERT_TRUE(make_room_in_operation_fallback(one_sending, {"new", "op"}));
    EXPECT_EQ(one_sending.size(), 255u);
    EXPECT_FALSE(one_sending.contains({"z", "op"}));

    // One place is still free at 255, so nothing is removed.
    auto room_left = full_fallback(255, false);
    ASSERT_TRUE(make_room_in_operation_fallback(room_left, {"new", "op"}));
    EXPECT_EQ(room_left.size(), 255u);
}

TEST(ChatContractRules, FallbackScopeFollowsTheBaseSessionForOneOperation) {
    OperationFallbackMap map;
    // This id and "s" share the base session "s", so a query with either finds both. The next two
    // keys must stay out, one for its operation and one for its session.
    map[{"s::skills-agent", "op"}] = {};
    map[{"s", "other-op"}] = {};
    map[{"t", "op"}] = {};
    EXPECT_EQ(operation_fallback_session_ids_for_scope(map, "s", "op"), (std::vector<std::string>{"s::skills-agent"}));
    map[{"s", "op"}] = {};
    EXPECT_EQ(operation_fallback_session_ids_for_scope(map, "s::skills-agent", "op"),
              (std::vector<std::string>{"s", "s::skills-agent"}));
    EXPECT_TRUE(operation_fallback_session_ids_for_scope(map, "s", "missing").empty());
}

TEST(ChatContractRules, SourceOrderSortsPositionedThenLiveThenSynthetic) {
    std::vector<TimelineSourceOrder> orders{TimelineSourceOrder::positioned(true, 5, 2), TimelineSourceOrder::positioned(false, 9, 0),
                                            TimelineSourceOrder::live(1), TimelineSourceOrder::synthetic(0)};
    // Reversing first makes sure the sort has work to do, since the list above is already in the
    // expected order.
    std::ranges::reverse(orders);
    std::ranges::sort(orders);
    std::vector<std::vector<std::uint64_t>> keys;
    for (const auto& order : orders) keys.push_back(order.ordering_key());
    // The first number ranks the kinds as 0, 2 and 3, so keys of different length are settled
    // there. Among positioned entries the flag outranks the position: false with 9 comes before
    // true with 5.
    EXPECT_EQ(keys, (std::vector<std::vector<std::uint64_t>>{{0, 0, 9, 0}, {0, 1, 5, 2}, {2, 1}, {3, 0}}));
}

TEST(ChatContractRules, SequenceCountersAreDistinctIncreasingAndSeparate) {
    // The counters are shared by the whole process and may already have moved, so the checks use
    // differences from this first number and no absolute value.
    const auto first = TimelineSourceOrder::next_live().ordering_key()[1];
    EXPECT_EQ(TimelineSourceOrder::next_live().ordering_key()[1], first + 1);
    const auto synthetic = TimelineSourceOrder::next_synthetic().ordering_key()[1];
    EXPECT_EQ(TimelineSourceOrder::next_synthetic().ordering_key()[1], synthetic + 1);
    // Two synthetic numbers were taken in between, yet the live counter moves from first + 1 to
    // first + 2, which shows that they do not share a counter.
    EXPECT_EQ(TimelineSourceOrder::next_live().ordering_key()[1], first + 2);

    constexpr int kThreads = 4, kEach = 500;
    // Sized before the threads start, so each thread appends only to its own inner vector and the
    // outer one never reallocates.
    std::vector<std::vector<std::uint64_t>> taken(kThreads);
    {
        // Leaving this block joins the threads, which must happen before their numbers are read
        // below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&taken, t] {
                for (int i = 0; i < kEach; ++i) taken[t].push_back(TimelineSourceOrder::next_live().ordering_key()[1]);
            });
        }
    }
    std::vector<std::uint64_t> all;
    for (const auto& numbers : taken) {
        // Numbers taken by one thread must not go backwards. Equal neighbours would pass here and
        // are caught by the duplicate search after all lists are merged and sorted.
        EXPECT_TRUE(std::ranges::is_sorted(numbers));
        all.insert(all.end(), numbers.begin(), numbers.end());
    }
    std::ranges::sort(all);
    EXPECT_EQ(std::ranges::adjacent_find(all), all.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ChatContractRules, ScrollsSidewaysFromTwoPixelsOfOverflow) {
    EXPECT_FALSE(ChatHtmlDocumentScreenshot::measured(720, 700).scrolls_sideways);
    // One pixel over the viewport is tolerated, as 721 - 720 = 1; the next line's 722 gives 2 and
    // counts as scrolling.
    EXPECT_FALSE(ChatHtmlDocumentScreenshot::measured(720, 721).scrolls_sideways);
    EXPECT_TRUE(ChatHtmlDocumentScreenshot::measured(720, 722).scrolls_sideways);
}

TEST(ChatContractRules, ReviewsDifferingInCheckOrderAreUnequal) {
    // The checks are compared as a list and not as a set, so the same names in another order make
    // a different review.
    const ChatWorkerReview a{ChatWorkerVisual::Checked, {"x", "y"}, {}};
    const ChatWorkerReview b{ChatWorkerVisual::Checked, {"y", "x"}, {}};
    EXPECT_NE(a, b);
    EXPECT_EQ(a, (ChatWorkerReview{ChatWorkerVisual::Checked, {"x", "y"}, {}}));
}

} // namespace
} // namespace tovalo::chat::contracts
