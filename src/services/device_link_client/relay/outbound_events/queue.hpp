// The bounded queue through which desktop events travel to one relay
// connection. Every event is serialized once, when it is admitted, into its
// relay "event" frame; the queue keeps that text and budgets on its byte
// length. Bounds: 64 regular events, 4 MiB of frames, 33,538,048 bytes per
// frame.
//
// Live timeline events ("chat:timeline-updated") are special. A best-effort
// snapshot (payload "event" "blocks" with a valid "liveOverlay") is held once
// per timeline key, replaced in place by newer versions, ordered against the
// last snapshot admitted for its key, and may be evicted to make room. Any
// other timeline event (a delta) seals its key's pending snapshot into a
// regular event and queues behind it; a delta that cannot be queued clears and
// closes the whole queue, so that the next connection reconciles what the
// mobile side missed.
#pragma once

#include "services/device_link_client/core/types.hpp"
#include "services/device_link_client/relay/outbound_events/error.hpp"
#include "services/device_link_client/relay/outbound_events/timeline_interest.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

namespace tovalo::services::device_link_client::relay::outbound_events {

inline constexpr std::uint64_t kMaxRegularEvents = 64;
inline constexpr std::uint64_t kQueueByteBudget = 4'194'304;
inline constexpr std::uint64_t kMaxEventFrameBytes = 33'538'048;
inline constexpr std::size_t kMaxPendingSnapshots = 64;
inline constexpr std::size_t kMaxSnapshotAuthorities = 64;
// The largest integer a JavaScript number holds exactly.
inline constexpr std::uint64_t kMaxSnapshotCounter = 9'007'199'254'740'991;

template <class T>
using Admitted = std::expected<T, OutboundEventError>;

struct TimelineEventKey {
    std::string app_session_id;  // a base session id
    std::optional<std::string> thread_id;

    // "appSessionId" must be a non-blank string (reduced to its base session);
    // a blank or non-string "threadId" counts as none.
    static Admitted<TimelineEventKey> from_payload(const nlohmann::json& payload);

    bool operator==(const TimelineEventKey&) const = default;
};

struct TimelineEventKeyHash {
    std::size_t operator()(const TimelineEventKey& key) const;
};

struct TimelineSnapshotVersion {
    std::string payload_digest;  // SHA-256 (32 bytes) of the sorted compact "liveOverlay"
    std::uint64_t settlement_epoch = 0;
    std::uint64_t revision = 0;
    bool operator==(const TimelineSnapshotVersion&) const = default;
};

struct TimelineSnapshotAuthority {
    std::string payload_digest;
    std::uint64_t settlement_epoch = 0;
    std::uint64_t revision = 0;
    TimelineRelayInterestCapability capability;
};

struct PendingEvent {
    std::optional<TimelineSnapshotVersion> snapshot;  // a validated best-effort snapshot only
    std::string frame_json;
    std::optional<TimelineRelayScope> scope;  // every timeline event

    std::uint64_t size() const { return frame_json.size(); }
};

// A regular event (or a sealed snapshot) travels in its slot; a pending
// snapshot's slot only holds its key's position.
struct TimelineSnapshotSlot {
    TimelineEventKey key;
};
using PendingEventSlot = std::variant<PendingEvent, TimelineSnapshotSlot>;

// Every operation is called with the queue's state lock held.
struct OutboundEventState {
    std::deque<PendingEventSlot> slots;  // front: next to send
    // The one pending snapshot larger than the byte budget.
    std::optional<TimelineEventKey> oversized_snapshot_key;
    std::unordered_map<TimelineEventKey, PendingEvent, TimelineEventKeyHash> timeline_snapshots;
    // The version of the last snapshot admitted per key; outlives its sending.
    std::unordered_map<TimelineEventKey, TimelineSnapshotAuthority, TimelineEventKeyHash> snapshot_authorities;
    std::uint64_t regular_count = 0;
    std::uint64_t queued_bytes = 0;  // regular events and pending snapshots alike

    // With a snapshot key: a best-effort snapshot (the event carries its
    // version and scope). With a timeline key only: a delta. Neither: regular.
    Admitted<void> admit(const std::optional<TimelineEventKey>& snapshot_key,
                         const std::optional<TimelineEventKey>& timeline_key, PendingEvent event);
    Admitted<void> admit_regular(PendingEvent event);
    bool remove_timeline_snapshot(const TimelineEventKey& key);
    bool normal_timeline_snapshot_fits(const TimelineEventKey& key, std::uint64_t size) const;
    // The first pending snapshot from the front that is neither `excluded`
    // nor, when sparing, the oversized one.
    bool evict_oldest_timeline_snapshot(const TimelineEventKey* excluded, bool spare_oversized);
    void clear();

    // Drops the timeline events (and authorities) whose lease is gone.
    void purge_unauthorized_timeline_events(TimelineRelayInterestRegistry& registry);
    // The next event still authorized to go out, in slot order.
    std::optional<PendingEvent> pop_next(TimelineRelayInterestRegistry& registry);

private:
    Admitted<void> admit_snapshot(const TimelineEventKey& key, PendingEvent event);
    Admitted<void> admit_delta(const TimelineEventKey& key, PendingEvent event);
    std::uint64_t oversized_snapshot_size() const;
};

struct OutboundEventQueue {
    explicit OutboundEventQueue(std::shared_ptr<TimelineRelayInterestRegistry> registry)
        : registry(std::move(registry)) {}

    std::shared_ptr<TimelineRelayInterestRegistry> registry;
    // Taken before the registry's lock, never after it.
    std::mutex mutex;
    OutboundEventState state;
    // Once false, never true again.
    std::atomic<bool> open{true};
};

// What the relay sender takes from the queue.
class OutboundEventFrame {
public:
    OutboundEventFrame(PendingEvent event, std::shared_ptr<TimelineRelayInterestRegistry> registry)
        : event_(std::move(event)), registry_(std::move(registry)) {}

    // The frame text, unless it is a timeline event whose lease is no longer
    // current: then nothing, and the frame is dropped.
    std::optional<std::string> into_authorized_json() &&;

private:
    PendingEvent event_;
    std::shared_ptr<TimelineRelayInterestRegistry> registry_;
};

class OutboundEventSender {
public:
    explicit OutboundEventSender(std::shared_ptr<OutboundEventQueue> queue) : queue_(std::move(queue)) {}

    // Serializes and queues the event; callable from any thread. Does not
    // wake the consumer: the relay sender polls.
    Admitted<void> admit(core::types::EventPayload event) const;
    // Drops the queued timeline events whose lease has ended.
    void purge_inactive_timeline_events() const;

    // The same queue (identity, not content).
    bool operator==(const OutboundEventSender& other) const { return queue_ == other.queue_; }
    const std::shared_ptr<OutboundEventQueue>& queue() const { return queue_; }

private:
    std::shared_ptr<OutboundEventQueue> queue_;
};

class OutboundEventReceiver {
public:
    explicit OutboundEventReceiver(std::shared_ptr<OutboundEventQueue> queue) : queue_(std::move(queue)) {}
    OutboundEventReceiver(OutboundEventReceiver&&) noexcept = default;
    OutboundEventReceiver& operator=(OutboundEventReceiver&& other) noexcept;
    OutboundEventReceiver(const OutboundEventReceiver&) = delete;
    OutboundEventReceiver& operator=(const OutboundEventReceiver&) = delete;
    // Closes the queue and discards everything in it.
    ~OutboundEventReceiver();

    std::optional<OutboundEventFrame> try_take_next();
    const std::shared_ptr<OutboundEventQueue>& queue() const { return queue_; }

private:
    void close();
    std::shared_ptr<OutboundEventQueue> queue_;
};

// One open, empty queue bound to `registry`, and its two handles.
std::pair<OutboundEventSender, OutboundEventReceiver> outbound_event_channel(
    std::shared_ptr<TimelineRelayInterestRegistry> registry);

} // namespace tovalo::services::device_link_client::relay::outbound_events
