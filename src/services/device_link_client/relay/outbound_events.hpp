// Events the desktop itself sends to the user's mobile devices through the relay.
#pragma once

#include "services/device_link_client/core/types.hpp"

namespace tovalo::services::device_link_client::relay::outbound_events {

inline constexpr std::string_view kDeviceVisibilityUpdated = "device-visibility-updated";

// "device-visibility-updated" {"visible": visible}: whether this desktop may be reached.
core::types::EventPayload device_visibility_event(bool visible);

} // namespace tovalo::services::device_link_client::relay::outbound_events
