// Follows every per-window delivery of live rows from its emit until the
// window's receipt arrives, the subscription goes away or the bound is
// reached, and keeps running counters of what arrived, how late and how long
// the page's handler took. It only observes: nothing is retried because of it.
// Callers pass the clock readings, so the ledger itself is plain data.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace tovalo::chat::runs::stream_events {

struct DeliveryKey {
    std::string webview_label;
    std::string subscription_id;
    std::uint64_t stream_revision = 0;
    bool operator==(const DeliveryKey&) const = default;
};

struct DeliveryKeyHash {
    std::size_t operator()(const DeliveryKey& key) const noexcept;
};

struct OverflowDelivery {
    std::uint64_t payload_bytes = 0;
};
using DeliveryAdmission = std::variant<DeliveryKey, OverflowDelivery>;

struct LiveDeliveryObservabilitySnapshot {
    std::uint64_t successful_emitted_count = 0;
    std::uint64_t successful_emitted_serialized_payload_bytes = 0;
    std::uint64_t listener_seen_count = 0;
    std::uint64_t listener_seen_serialized_payload_bytes = 0;
    std::uint64_t outstanding_count = 0;
    std::uint64_t outstanding_serialized_payload_bytes = 0;
    std::optional<std::uint64_t> oldest_outstanding_age_ms;
    std::uint64_t max_listener_seen_lag_ms = 0;
    std::uint64_t total_listener_handler_duration_us = 0;
    std::uint64_t max_listener_handler_duration_us = 0;
    std::uint64_t abandoned_count = 0;
    std::uint64_t abandoned_serialized_payload_bytes = 0;
    std::uint64_t stale_receipt_count = 0;
    std::uint64_t duplicate_receipt_count = 0;
    std::uint64_t overflow_censored_count = 0;
    std::uint64_t overflow_censored_serialized_payload_bytes = 0;

    bool operator==(const LiveDeliveryObservabilitySnapshot&) const = default;
};

// The page's form: the sixteen keys in declared order.
nlohmann::ordered_json to_ordered_json(const LiveDeliveryObservabilitySnapshot& snapshot);

class LiveDeliveryLedger {
public:
    using MonoTime = std::chrono::steady_clock::time_point;
    static constexpr std::size_t kMaxOutstanding = 512;
    static constexpr std::size_t kRecentReceipts = 512;

    DeliveryAdmission begin(DeliveryKey key, std::uint64_t payload_bytes, MonoTime now, std::uint64_t now_epoch_ms);
    // The emit succeeded.
    void commit(const DeliveryAdmission& admission, std::uint64_t now_epoch_ms);
    // The emit failed: the delivery counts nowhere.
    void forget(const DeliveryAdmission& admission);
    void listener_seen(const DeliveryKey& key, std::uint64_t listener_seen_at_ms, std::uint64_t handler_duration_us,
                       std::uint64_t now_epoch_ms);
    // Every outstanding delivery of the label (and of the subscription, when given).
    void abandon(std::string_view webview_label, std::optional<std::string_view> subscription_id);
    LiveDeliveryObservabilitySnapshot snapshot(MonoTime now) const;

private:
    struct Outstanding {
        std::optional<std::uint64_t> listener_seen_at_ms;
        MonoTime emitted;
        std::uint64_t payload_bytes = 0;
        std::uint64_t emitted_at_ms = 0;
        std::uint64_t handler_duration_us = 0;
        bool committed = false;
        bool seen_before_commit = false;
    };
    void record_listener_seen(const DeliveryKey& key, const Outstanding& delivery, std::uint64_t now_epoch_ms);
    bool among_recent_receipts(const DeliveryKey& key) const;

    std::unordered_map<DeliveryKey, Outstanding, DeliveryKeyHash> outstanding_;
    std::deque<DeliveryKey> recent_receipts_;
    LiveDeliveryObservabilitySnapshot counters_;
};

} // namespace tovalo::chat::runs::stream_events
