/*
 * Follows deliveries through a ledger from begin, by way of commit or forget, to a listener's
 * receipt or to being abandoned, and checks the totals in its snapshots. What begin returns has to
 * be passed on to commit when the emit succeeded or to forget when it failed. A receipt may arrive
 * before the commit, and the totals come out the same. All times are arguments, so ages and lags
 * are exact and no test sleeps. The last test checks how a snapshot is written as JSON.
 */
#include "chat/runs/stream_events/live_delivery_observability.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tovalo::chat::runs::stream_events {
namespace {

using namespace std::chrono_literals;
using Mono = LiveDeliveryLedger::MonoTime;

// The ledger works with two unrelated clocks: ages of outstanding deliveries are measured from
// this monotonic time, and the lag of a receipt from the millisecond value below.
const Mono kStart{std::chrono::seconds(100)};
constexpr std::uint64_t kEmittedAt = 1'000'000;

// Label, subscription and revision together identify a delivery, so a receipt has to repeat all
// three to match it.
DeliveryKey key(std::uint64_t revision, std::string label = "main", std::string subscription = "sub") {
    return {std::move(label), std::move(subscription), revision};
}

// Begins and commits one delivery of `bytes` at kEmittedAt.
DeliveryAdmission deliver(LiveDeliveryLedger& ledger, DeliveryKey k, std::uint64_t bytes = 10) {
    auto admission = ledger.begin(std::move(k), bytes, kStart, kEmittedAt);
    ledger.commit(admission, kEmittedAt);
    return admission;
}

TEST(LiveDeliveryLedgerTest, AReceiptCountsOnceWhetherItComesBeforeOrAfterTheEmitReturns) {
    struct Case {
        std::string name;
        bool receipt_before_commit;
    };
    for (const auto& c : std::vector<Case>{{"after", false}, {"before", true}}) {
        SCOPED_TRACE(c.name);
        LiveDeliveryLedger ledger;
        auto admission = ledger.begin(key(1), 40, kStart, kEmittedAt);
        if (c.receipt_before_commit) {
            ledger.listener_seen(key(1), kEmittedAt + 25, 300, kEmittedAt);
            EXPECT_EQ(ledger.snapshot(kStart).listener_seen_count, 0u) << "counted only once the emit returned";
        }
        // The commit takes in a receipt that came early, which is why both cases share the
        // expectations below. The lag is 25 in both, the distance from kEmittedAt to the time the
        // listener reported.
        ledger.commit(admission, kEmittedAt);
        if (!c.receipt_before_commit) ledger.listener_seen(key(1), kEmittedAt + 25, 300, kEmittedAt);
        auto s = ledger.snapshot(kStart + 5ms);
        EXPECT_EQ(s.successful_emitted_count, 1u);
        EXPECT_EQ(s.successful_emitted_serialized_payload_bytes, 40u);
        EXPECT_EQ(s.listener_seen_count, 1u);
        EXPECT_EQ(s.listener_seen_serialized_payload_bytes, 40u);
        EXPECT_EQ(s.max_listener_seen_lag_ms, 25u);
        EXPECT_EQ(s.total_listener_handler_duration_us, 300u);
        EXPECT_EQ(s.max_listener_handler_duration_us, 300u);
        // The receipt closes the delivery, so nothing is left whose age could be given.
        EXPECT_EQ(s.outstanding_count, 0u);
        EXPECT_EQ(s.oldest_outstanding_age_ms, std::nullopt);
        EXPECT_EQ(s.stale_receipt_count + s.duplicate_receipt_count, 0u);
    }
}

TEST(LiveDeliveryLedgerTest, ARepeatedReceiptIsADuplicateWhileRecentAndStaleOnceForgotten) {
    LiveDeliveryLedger ledger;
    deliver(ledger, key(1));
    ledger.listener_seen(key(1), kEmittedAt, 0, kEmittedAt);
    ledger.listener_seen(key(1), kEmittedAt, 0, kEmittedAt);
    EXPECT_EQ(ledger.snapshot(kStart).duplicate_receipt_count, 1u);

    // 512 later receipts push the first key out of the recent ones.
    for (std::uint64_t revision = 2; revision < 2 + LiveDeliveryLedger::kRecentReceipts; ++revision) {
        deliver(ledger, key(revision));
        ledger.listener_seen(key(revision), kEmittedAt, 0, kEmittedAt);
    }
    ledger.listener_seen(key(1), kEmittedAt, 0, kEmittedAt);
    ledger.listener_seen(key(2), kEmittedAt, 0, kEmittedAt);
    auto s = ledger.snapshot(kStart);
    EXPECT_EQ(s.stale_receipt_count, 1u);
    // One from the repeat at the start and one from key 2. The late repeat for key 1 is stale
    // instead, as the ledger no longer knows that it was received.
    EXPECT_EQ(s.duplicate_receipt_count, 2u);
    EXPECT_EQ(s.listener_seen_count, 1u + LiveDeliveryLedger::kRecentReceipts);
}

TEST(LiveDeliveryLedgerTest, LagAndDurations) {
    LiveDeliveryLedger ledger;
    deliver(ledger, key(1));
    deliver(ledger, key(2));
    deliver(ledger, key(3));
    // A receipt timed 500 ms before the emit gives a lag of 0; an unsigned difference would wrap
    // to a huge value and stick as the maximum.
    ledger.listener_seen(key(1), kEmittedAt - 500, 10, kEmittedAt);  // the page's clock is behind
    EXPECT_EQ(ledger.snapshot(kStart).max_listener_seen_lag_ms, 0u);
    // With the 10 already counted, the sum would pass the 64-bit limit by 5, so it stays at the
    // limit, also when key 3 adds 20. The maximum of single durations is not affected.
    ledger.listener_seen(key(2), kEmittedAt + 7, UINT64_MAX - 5, kEmittedAt);
    ledger.listener_seen(key(3), kEmittedAt + 3, 20, kEmittedAt);
    auto s = ledger.snapshot(kStart);
    EXPECT_EQ(s.max_listener_seen_lag_ms, 7u);
    EXPECT_EQ(s.total_listener_handler_duration_us, UINT64_MAX) << "the sum saturates";
    EXPECT_EQ(s.max_listener_handler_duration_us, UINT64_MAX - 5);
}

TEST(LiveDeliveryLedgerTest, OutstandingDeliveriesAgeAndAreAbandonedByWindowOrSubscription) {
    LiveDeliveryLedger ledger;
    EXPECT_EQ(ledger.snapshot(kStart).oldest_outstanding_age_ms, std::nullopt);
    // The three deliveries begin at 0, 40 and 90 ms, so at 100 ms they are 100, 60 and 10 ms old.
    // Their sizes of 10, 20 and 30 bytes tell which of them a total includes.
    ledger.commit(ledger.begin(key(1, "main", "a"), 10, kStart, kEmittedAt), kEmittedAt);
    ledger.commit(ledger.begin(key(2, "main", "b"), 20, kStart + 40ms, kEmittedAt), kEmittedAt);
    ledger.commit(ledger.begin(key(3, "session-1", "a"), 30, kStart + 90ms, kEmittedAt), kEmittedAt);
    auto s = ledger.snapshot(kStart + 100ms);
    EXPECT_EQ(s.outstanding_count, 3u);
    EXPECT_EQ(s.outstanding_serialized_payload_bytes, 60u);
    EXPECT_EQ(s.oldest_outstanding_age_ms, 100u);

    // With a subscription given, just that one of the window's deliveries goes, here the one of 20
    // bytes. A label without deliveries changes nothing.
    ledger.abandon("main", std::string_view("b"));
    ledger.abandon("elsewhere", std::nullopt);
    s = ledger.snapshot(kStart + 100ms);
    EXPECT_EQ(s.abandoned_count, 1u);
    EXPECT_EQ(s.abandoned_serialized_payload_bytes, 20u);
    // Without a subscription the rest of the window goes: 10 more bytes make 30. What remains is
    // the delivery to "session-1", begun at 90 ms and so 10 ms old.
    ledger.abandon("main", std::nullopt);
    s = ledger.snapshot(kStart + 100ms);
    EXPECT_EQ(s.abandoned_count, 2u);
    EXPECT_EQ(s.abandoned_serialized_payload_bytes, 30u);
    EXPECT_EQ(s.outstanding_count, 1u);
    EXPECT_EQ(s.oldest_outstanding_age_ms, 10u);

    ledger.listener_seen(key(1, "main", "a"), kEmittedAt, 0, kEmittedAt);
    EXPECT_EQ(ledger.snapshot(kStart).stale_receipt_count, 1u) << "an abandoned delivery's receipt is stale";
}

TEST(LiveDeliveryLedgerTest, BeyondTheBoundDeliveriesAreCensoredAndAFailedEmitCountsNowhere) {
    LiveDeliveryLedger ledger;
    for (std::uint64_t revision = 1; revision <= LiveDeliveryLedger::kMaxOutstanding; ++revision) {
        deliver(ledger, key(revision), 1);
    }
    // Every tracked delivery has 1 byte and this one 7, so its share can be seen in the byte
    // totals.
    auto overflow = deliver(ledger, key(9000), 7);
    EXPECT_TRUE(std::holds_alternative<OverflowDelivery>(overflow));
    // The ledger does not track this delivery, so its receipt finds no match and becomes the one
    // stale receipt counted below.
    ledger.listener_seen(key(9000), kEmittedAt, 0, kEmittedAt);

    // A failed emit, tracked (after a place frees up) and censored alike.
    ledger.listener_seen(key(1), kEmittedAt, 0, kEmittedAt);
    auto tracked = ledger.begin(key(9001), 50, kStart, kEmittedAt);
    ASSERT_TRUE(std::holds_alternative<DeliveryKey>(tracked));
    ledger.listener_seen(key(9001), kEmittedAt, 0, kEmittedAt);  // the page was quicker than the failure
    // Forgetting also discards the receipt that came early: the listener count below stays at 1,
    // which is key 1.
    ledger.forget(tracked);
    ledger.forget(ledger.begin(key(9002), 60, kStart, kEmittedAt));

    auto s = ledger.snapshot(kStart);
    // A delivery beyond the bound still counts as emitted, so it adds 1 here and 7 to the bytes,
    // as well as showing up as censored.
    EXPECT_EQ(s.successful_emitted_count, LiveDeliveryLedger::kMaxOutstanding + 1);
    EXPECT_EQ(s.successful_emitted_serialized_payload_bytes, LiveDeliveryLedger::kMaxOutstanding + 7);
    EXPECT_EQ(s.overflow_censored_count, 1u);
    EXPECT_EQ(s.overflow_censored_serialized_payload_bytes, 7u);
    EXPECT_EQ(s.stale_receipt_count, 1u);
    EXPECT_EQ(s.listener_seen_count, 1u);
    EXPECT_EQ(s.outstanding_count, LiveDeliveryLedger::kMaxOutstanding - 1);
    EXPECT_EQ(s.abandoned_count, 0u);
}

TEST(LiveDeliveryLedgerTest, TheSnapshotNamesItsSixteenKeysInOrder) {
    LiveDeliveryObservabilitySnapshot s;
    s.oldest_outstanding_age_ms = 3;
    std::vector<std::string> keys;
    const auto written = to_ordered_json(s);
    // Iteration follows the order in which the members were written, so the comparison covers the
    // order as well as the names.
    for (const auto& [name, value] : written.items()) keys.push_back(name);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "successfulEmittedCount", "successfulEmittedSerializedPayloadBytes", "listenerSeenCount",
                        "listenerSeenSerializedPayloadBytes", "outstandingCount", "outstandingSerializedPayloadBytes",
                        "oldestOutstandingAgeMs", "maxListenerSeenLagMs", "totalListenerHandlerDurationUs",
                        "maxListenerHandlerDurationUs", "abandonedCount", "abandonedSerializedPayloadBytes",
                        "staleReceiptCount", "duplicateReceiptCount", "overflowCensoredCount",
                        "overflowCensoredSerializedPayloadBytes"}));
    // With nothing outstanding the age reads as null, not as 0, which would mean a delivery that
    // has just begun.
    EXPECT_TRUE(to_ordered_json(LiveDeliveryObservabilitySnapshot{})["oldestOutstandingAgeMs"].is_null());
}

} // namespace
} // namespace tovalo::chat::runs::stream_events
