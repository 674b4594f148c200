// Why an event was not queued for the relay.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovalo::services::device_link_client::relay::outbound_events {

// Carries a refusal as a plain value: the kind decides which other fields mean anything, and the
// factories fill those and leave the rest zero or empty. It is an aggregate, so the factories'
// brace lists follow the declaration order of the fields; a reordered or inserted field means
// changing them all. The queue returns it through std::expected, and to_string() turns it into the
// text.
struct OutboundEventError {
    enum class Kind {
        SnapshotCapacityFull,
        SnapshotFrameTooLarge,
        TransportClosed,
        FrameTooLarge,
        TimelineEventMissing,
        InvalidTimelineSnapshot,
        ByteCapacityFull,
        QueueFull,
        SerializationFailed,
        ConflictingSnapshotPayloads,
        TimelineInterestInactive,
    };

    Kind kind = Kind::TransportClosed;
    std::uint64_t size = 0;     // frame size (FrameTooLarge, SnapshotFrameTooLarge)
    std::uint64_t maximum = 0;  // the largest frame (the same two)
    std::string detail;         // the field, or the serializer's text

    static OutboundEventError snapshot_capacity_full() { return {Kind::SnapshotCapacityFull, 0, 0, {}}; }
    static OutboundEventError snapshot_frame_too_large(std::uint64_t size, std::uint64_t maximum) {
        return {Kind::SnapshotFrameTooLarge, size, maximum, {}};
    }
    static OutboundEventError transport_closed() { return {Kind::TransportClosed, 0, 0, {}}; }
    static OutboundEventError frame_too_large(std::uint64_t size, std::uint64_t maximum) {
        return {Kind::FrameTooLarge, size, maximum, {}};
    }
    // Copies the name into detail, so the caller's view need not outlive the error.
    static OutboundEventError timeline_event_missing(std::string_view field) {
        return {Kind::TimelineEventMissing, 0, 0, std::string(field)};
    }
    static OutboundEventError invalid_timeline_snapshot(std::string_view field) {
        return {Kind::InvalidTimelineSnapshot, 0, 0, std::string(field)};
    }
    static OutboundEventError byte_capacity_full() { return {Kind::ByteCapacityFull, 0, 0, {}}; }
    static OutboundEventError queue_full() { return {Kind::QueueFull, 0, 0, {}}; }
    static OutboundEventError serialization_failed(std::string cause) {
        return {Kind::SerializationFailed, 0, 0, std::move(cause)};
    }
    static OutboundEventError conflicting_snapshot_payloads() { return {Kind::ConflictingSnapshotPayloads, 0, 0, {}}; }
    static OutboundEventError timeline_interest_inactive() { return {Kind::TimelineInterestInactive, 0, 0, {}}; }

    // "event queue is full", "event frame is {} bytes; maximum is {} bytes", ...
    std::string to_string() const;
    // Compares sizes and detail too: two FrameTooLarge errors for 10 and 11 bytes over the same
    // maximum differ. To test for a category, compare kind alone, as the sender does for
    // ConflictingSnapshotPayloads.
    bool operator==(const OutboundEventError&) const = default;
};

} // namespace tovalo::services::device_link_client::relay::outbound_events
