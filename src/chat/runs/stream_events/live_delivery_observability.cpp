/*
 * Follows deliveries through a few states: admitted before the emit, confirmed or dropped after
 * it, then ended by a receipt or by abandonment. Receipt and confirmation may come in either
 * order, so a delivery counts as seen only once both have happened. Running counters change at
 * those steps, while the outstanding figures are worked out from the map when a snapshot is taken.
 * Nothing here locks, so callers that share a ledger must serialise their calls.
 */
#include "chat/runs/stream_events/live_delivery_observability.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace tovalo::chat::runs::stream_events {

namespace {

void add(std::uint64_t& count, std::uint64_t& bytes, std::uint64_t more_bytes) {
    count += 1;
    bytes += more_bytes;
}

// Clamps at the maximum instead of wrapping. The test subtracts because a + b could itself wrap:
// with a five below the maximum and b = 10, the room left is 5, so the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

} // namespace

std::size_t DeliveryKeyHash::operator()(const DeliveryKey& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key.webview_label);
    h ^= std::hash<std::string>{}(key.subscription_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint64_t>{}(key.stream_revision) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

nlohmann::ordered_json to_ordered_json(const LiveDeliveryObservabilitySnapshot& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["successfulEmittedCount"] = s.successful_emitted_count;
    out["successfulEmittedSerializedPayloadBytes"] = s.successful_emitted_serialized_payload_bytes;
    out["listenerSeenCount"] = s.listener_seen_count;
    out["listenerSeenSerializedPayloadBytes"] = s.listener_seen_serialized_payload_bytes;
    out["outstandingCount"] = s.outstanding_count;
    out["outstandingSerializedPayloadBytes"] = s.outstanding_serialized_payload_bytes;
    // An empty optional becomes JSON null, so the key is present even with nothing outstanding,
    // and a real age of 0 stays distinct from no age.
    out["oldestOutstandingAgeMs"] =
        s.oldest_outstanding_age_ms ? nlohmann::ordered_json(*s.oldest_outstanding_age_ms) : nlohmann::ordered_json();
    out["maxListenerSeenLagMs"] = s.max_listener_seen_lag_ms;
    out["totalListenerHandlerDurationUs"] = s.total_listener_handler_duration_us;
    out["maxListenerHandlerDurationUs"] = s.max_listener_handler_duration_us;
    out["abandonedCount"] = s.abandoned_count;
    out["abandonedSerializedPayloadBytes"] = s.abandoned_serialized_payload_bytes;
    out["staleReceiptCount"] = s.stale_receipt_count;
    out["duplicateReceiptCount"] = s.duplicate_receipt_count;
    out["overflowCensoredCount"] = s.overflow_censored_count;
    out["overflowCensoredSerializedPayloadBytes"] = s.overflow_censored_serialized_payload_bytes;
    return out;
}

DeliveryAdmission LiveDeliveryLedger::begin(DeliveryKey key, std::uint64_t payload_bytes, MonoTime now,
                                            std::uint64_t now_epoch_ms) {
    // The bound is tested before the key is looked up, so with 512 records held even a key already
    // present is turned away. The admission then carries just the size, which commit needs for its
    // counters.
    if (outstanding_.size() >= kMaxOutstanding) return OverflowDelivery{payload_bytes};
    outstanding_.insert_or_assign(key, Outstanding{std::nullopt, now, payload_bytes, now_epoch_ms, 0, false, false});
    return key;
}

void LiveDeliveryLedger::commit(const DeliveryAdmission& admission, std::uint64_t now_epoch_ms) {
    // An overflowed delivery counts both as emitted and as censored: one of 200 bytes adds 1 and
    // 200 to each pair. Its key is not kept, so no receipt can be matched to it later.
    if (const auto* overflow = std::get_if<OverflowDelivery>(&admission)) {
        add(counters_.successful_emitted_count, counters_.successful_emitted_serialized_payload_bytes,
            overflow->payload_bytes);
        add(counters_.overflow_censored_count, counters_.overflow_censored_serialized_payload_bytes,
            overflow->payload_bytes);
        return;
    }
    const auto& key = std::get<DeliveryKey>(admission);
    auto found = outstanding_.find(key);
    // abandon may have removed the record while the emit was running; it is then already in the
    // abandoned counters and is not added to the emitted ones.
    if (found == outstanding_.end()) return;
    Outstanding delivery = found->second;
    outstanding_.erase(found);
    add(counters_.successful_emitted_count, counters_.successful_emitted_serialized_payload_bytes,
        delivery.payload_bytes);
    // The receipt came first and left its time and handler duration in the record, so the delivery
    // is closed now instead of being put back to wait.
    if (delivery.seen_before_commit) {
        record_listener_seen(key, delivery, now_epoch_ms);
        return;
    }
    delivery.committed = true;
    outstanding_.emplace(key, delivery);
}

void LiveDeliveryLedger::forget(const DeliveryAdmission& admission) {
    if (const auto* key = std::get_if<DeliveryKey>(&admission)) outstanding_.erase(*key);
}

void LiveDeliveryLedger::listener_seen(const DeliveryKey& key, std::uint64_t listener_seen_at_ms,
                                       std::uint64_t handler_duration_us, std::uint64_t now_epoch_ms) {
    auto found = outstanding_.find(key);
    if (found == outstanding_.end()) {
        // Only the last 512 closed receipts are remembered, so a repeat older than that counts as
        // stale, as does a key that was never held.
        if (among_recent_receipts(key)) {
            counters_.duplicate_receipt_count += 1;
        } else {
            counters_.stale_receipt_count += 1;
        }
        return;
    }
    Outstanding delivery = found->second;
    outstanding_.erase(found);
    delivery.listener_seen_at_ms = listener_seen_at_ms;
    delivery.handler_duration_us = handler_duration_us;
    if (delivery.committed) {
        record_listener_seen(key, delivery, now_epoch_ms);
        return;
    }
    // The page answered before the emit call returned: it counts once the
    // emit is known to have succeeded.
    delivery.seen_before_commit = true;
    outstanding_.emplace(key, delivery);
}

// Callers take the record out of outstanding_ first, so a further receipt for the key lands in the
// duplicate check instead of being counted twice.
void LiveDeliveryLedger::record_listener_seen(const DeliveryKey& key, const Outstanding& delivery,
                                              std::uint64_t now_epoch_ms) {
    add(counters_.listener_seen_count, counters_.listener_seen_serialized_payload_bytes, delivery.payload_bytes);
    const std::uint64_t seen_at = delivery.listener_seen_at_ms.value_or(now_epoch_ms);
    // The subtraction is unsigned, so a receipt dated before the emit is held at 0: emitted at
    // 1000 and seen at 1040 gives 40, seen at 990 gives 0.
    const std::uint64_t lag = seen_at > delivery.emitted_at_ms ? seen_at - delivery.emitted_at_ms : 0;
    counters_.max_listener_seen_lag_ms = std::max(counters_.max_listener_seen_lag_ms, lag);
    counters_.total_listener_handler_duration_us =
        saturating_add(counters_.total_listener_handler_duration_us, delivery.handler_duration_us);
    counters_.max_listener_handler_duration_us =
        std::max(counters_.max_listener_handler_duration_us, delivery.handler_duration_us);
    recent_receipts_.push_back(key);
    if (recent_receipts_.size() > kRecentReceipts) recent_receipts_.pop_front();
}

bool LiveDeliveryLedger::among_recent_receipts(const DeliveryKey& key) const {
    return std::find(recent_receipts_.begin(), recent_receipts_.end(), key) != recent_receipts_.end();
}

void LiveDeliveryLedger::abandon(std::string_view webview_label, std::optional<std::string_view> subscription_id) {
    for (auto it = outstanding_.begin(); it != outstanding_.end();) {
        const bool matches = it->first.webview_label == webview_label &&
                             (!subscription_id || it->first.subscription_id == *subscription_id);
        if (matches) {
            add(counters_.abandoned_count, counters_.abandoned_serialized_payload_bytes, it->second.payload_bytes);
            it = outstanding_.erase(it);
        } else {
            ++it;
        }
    }
}

LiveDeliveryObservabilitySnapshot LiveDeliveryLedger::snapshot(MonoTime now) const {
    // The outstanding fields of counters_ are not maintained, so the copy gets them from the map
    // here, including records whose emit is not yet confirmed.
    LiveDeliveryObservabilitySnapshot out = counters_;
    out.outstanding_count = outstanding_.size();
    out.outstanding_serialized_payload_bytes = 0;
    out.oldest_outstanding_age_ms.reset();
    for (const auto& [key, delivery] : outstanding_) {
        out.outstanding_serialized_payload_bytes += delivery.payload_bytes;
        const auto age = now > delivery.emitted
                             ? static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(now - delivery.emitted).count())
                             : 0;
        // The oldest record has the largest age: 30 and 80 give 80. An empty map leaves the
        // optional unset.
        out.oldest_outstanding_age_ms = std::max(out.oldest_outstanding_age_ms.value_or(0), age);
    }
    return out;
}

} // namespace tovalo::chat::runs::stream_events
