// Which chat stream payloads reach remote clients: only while a remote client
// holds timeline interest in the session, and for live rows only with a
// well-formed overlay, so that a malformed state never leaves the desktop.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace tovalo::services::device_link_client {
class DeviceLinkClient;
}

namespace tovalo::chat::runs::live_timeline::relay {

inline constexpr std::string_view kTimelineUpdatedEvent = "chat:timeline-updated";

struct RelayTimelineEvent {
    std::string_view event;   // kTimelineUpdatedEvent
    nlohmann::json payload;   // an unchanged copy of the chat stream payload
};

// The device link client keeps the interest leases.
std::optional<RelayTimelineEvent> relay_timeline_event_payload(const nlohmann::json& payload,
                                                               services::device_link_client::DeviceLinkClient& client,
                                                               std::chrono::steady_clock::time_point now);

// "liveOverlay" of exactly "settlementEpoch" (0 to 2^53 - 1), "revision"
// (1 to 2^53 - 1) and "blocks" (an array).
bool has_well_formed_overlay(const nlohmann::json& payload);

} // namespace tovalo::chat::runs::live_timeline::relay
