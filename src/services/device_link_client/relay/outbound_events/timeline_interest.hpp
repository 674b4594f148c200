// Live timeline events travel to the relay only under a current interest
// lease: the lease is checked when an event is admitted, again when it is
// taken from the queue and once more just before its text is written.
#pragma once

#include "services/device_link_client/core/types.hpp"
#include "services/device_link_client/relay/outbound_events/error.hpp"
#include "services/timeline_relay_interest/capability.hpp"
#include "services/timeline_relay_interest/registry.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::device_link_client::relay::outbound_events {

inline constexpr std::string_view kTimelineUpdatedEvent = "chat:timeline-updated";

using timeline_relay_interest::TimelineRelayInterestCapability;
using timeline_relay_interest::registry::TimelineRelayInterestRegistry;

// The lease a queued timeline event was captured under.
struct TimelineRelayScope {
    std::string app_session_id;  // the base session id
    TimelineRelayInterestCapability capability;

    // None for events other than "chat:timeline-updated". For a timeline
    // event: its session must hold a lease now, whose capability is then
    // written into the payload. TimelineEventMissing ("appSessionId",
    // "payload") or TimelineInterestInactive otherwise.
    static std::expected<std::optional<TimelineRelayScope>, OutboundEventError> capture(
        core::types::EventPayload& event, TimelineRelayInterestRegistry& registry);

    // The session holds exactly this capability now.
    bool has_current_capability(TimelineRelayInterestRegistry& registry) const;

    bool operator==(const TimelineRelayScope&) const = default;
};

} // namespace tovalo::services::device_link_client::relay::outbound_events
