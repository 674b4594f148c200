/*
 * Ties queued "chat:timeline-updated" events to the interest lease of their session. A scope
 * captured at admission holds the session id and capability, and each later step compares that
 * pair with the registry. Purging and popping work on the same queue state: slots keeps the order,
 * timeline_snapshots holds the snapshot bodies by key, and queued_bytes and regular_count must
 * fall with every event taken out.
 */
#include "services/device_link_client/relay/outbound_events/timeline_interest.hpp"

#include "services/device_link_client/relay/outbound_events/queue.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace tovalo::services::device_link_client::relay::outbound_events {

namespace {

// The counters are unsigned, so 5 minus 8 must give 0 here instead of wrapping to a huge count.
std::uint64_t saturating_decrease(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// An event without a scope counts as current, so non-timeline events pass without a registry
// lookup.
bool scope_is_current(const std::optional<TimelineRelayScope>& scope, TimelineRelayInterestRegistry& registry) {
    return !scope || scope->has_current_capability(registry);
}

} // namespace

std::expected<std::optional<TimelineRelayScope>, OutboundEventError> TimelineRelayScope::capture(
    core::types::EventPayload& event, TimelineRelayInterestRegistry& registry) {
    if (event.event_type != kTimelineUpdatedEvent) return std::optional<TimelineRelayScope>{};
    auto& payload = event.payload;
    // The same reading of "appSessionId" as the event's queue key.
    auto key = TimelineEventKey::from_payload(payload);
    if (!key) return std::unexpected(key.error());
    const std::string base = std::move(key->app_session_id);

    // The lease is looked up before the payload is touched, so an event refused as inactive gains
    // no capability.
    const auto capability = registry.current_session_capability(base);
    if (!capability) return std::unexpected(OutboundEventError::timeline_interest_inactive());
    if (!timeline_relay_interest::registry::add_to_timeline_payload(*capability, payload)) {
        return std::unexpected(OutboundEventError::timeline_event_missing("payload"));
    }
    return std::optional<TimelineRelayScope>(TimelineRelayScope{base, *capability});
}

bool TimelineRelayScope::has_current_capability(TimelineRelayInterestRegistry& registry) const {
    // Holding some lease is not enough: a scope captured under capability A fails once the
    // registry reports B.
    const auto current = registry.current_session_capability(app_session_id);
    return current && *current == capability;
}

void OutboundEventState::purge_unauthorized_timeline_events(TimelineRelayInterestRegistry& registry) {
    // An authority whose session still holds some lease stays: a new
    // capability replaces it at that key's next snapshot.
    std::erase_if(snapshot_authorities, [&](const auto& entry) {
        return !registry.current_session_capability(entry.first.app_session_id).has_value();
    });

    std::vector<TimelineEventKey> unauthorized;
    for (const auto& [key, pending] : timeline_snapshots) {
        // Keys are collected first and removed after the loop, so the map is not changed while it
        // is iterated.
        if (!scope_is_current(pending.scope, registry)) unauthorized.push_back(key);
    }
    for (const auto& key : unauthorized) remove_timeline_snapshot(key);

    std::uint64_t removed_bytes = 0;
    std::uint64_t removed_events = 0;
    std::erase_if(slots, [&](const PendingEventSlot& slot) {
        // Snapshot slots give null here and stay; only events stored directly in a slot are
        // judged.
        const auto* event = std::get_if<PendingEvent>(&slot);
        if (!event || scope_is_current(event->scope, registry)) return false;
        removed_bytes += event->size();
        ++removed_events;
        return true;
    });
    // With 900 bytes queued, removing two events of 300 and 200 leaves 400, and regular_count
    // drops by 2.
    queued_bytes = saturating_decrease(queued_bytes, removed_bytes);
    regular_count = saturating_decrease(regular_count, removed_events);
}

std::optional<PendingEvent> OutboundEventState::pop_next(TimelineRelayInterestRegistry& registry) {
    while (!slots.empty()) {
        PendingEventSlot slot = std::move(slots.front());
        slots.pop_front();
        PendingEvent event;
        if (auto* snapshot = std::get_if<TimelineSnapshotSlot>(&slot)) {
            const auto pending = timeline_snapshots.find(snapshot->key);
            if (oversized_snapshot_key && *oversized_snapshot_key == snapshot->key) oversized_snapshot_key.reset();
            // The slot can outlive its snapshot; it is then skipped without touching queued_bytes.
            if (pending == timeline_snapshots.end()) continue;
            event = std::move(pending->second);
            timeline_snapshots.erase(pending);
        } else {
            event = std::move(std::get<PendingEvent>(slot));
            regular_count = saturating_decrease(regular_count, 1);
        }
        // Subtracted before the scope check, so an event dropped for a lost lease releases its
        // bytes too.
        queued_bytes = saturating_decrease(queued_bytes, event.size());
        if (scope_is_current(event.scope, registry)) return event;
    }
    return std::nullopt;
}

// Consumes the frame. An empty result means the lease went away after popping and the text must
// not be written.
std::optional<std::string> OutboundEventFrame::into_authorized_json() && {
    if (event_.scope && !event_.scope->has_current_capability(*registry_)) return std::nullopt;
    return std::move(event_.frame_json);
}

} // namespace tovalo::services::device_link_client::relay::outbound_events
