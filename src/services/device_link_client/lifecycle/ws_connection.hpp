// Desktop events on their way to the relay. Code that wants a remote client
// to see an event also emits "device-link-event" {"type", "payload",
// "relayOrigin"?}; while a transport is registered, exactly one listener of
// that event exists, and it forwards each desktop event (never one a remote
// request caused) into that transport's outbound queue. Malformed events are
// dropped with a warning, camelCase-breaking ones with an error; an event
// that overloads the queue, or is too large for it, also ends the transport
// so that the next connection reconciles what the mobile side missed.
#pragma once

#include "platform/shell/app_handle.hpp"

#include <memory>
#include <string_view>

namespace tovalo::services::device_link_client::relay::outbound_events {
class OutboundEventSender;
}
namespace tovalo::services::device_link_client::relay::ws_sender {
class ControlTransportFailure;
}

namespace tovalo::services::device_link_client::lifecycle::ws_connection {

inline constexpr std::string_view kDeviceLinkEvent = "device-link-event";

// One event's way through: checks, normalisation, admission. Never fails;
// never waits.
void forward_desktop_event(std::string_view payload_json, const relay::outbound_events::OutboundEventSender& events,
                           relay::ws_sender::ControlTransportFailure& failure);

// The listener body for one transport's queue and failure record.
platform::shell::AppHandle::Listener setup_event_listener(
    relay::outbound_events::OutboundEventSender events,
    std::shared_ptr<relay::ws_sender::ControlTransportFailure> failure);

} // namespace tovalo::services::device_link_client::lifecycle::ws_connection
