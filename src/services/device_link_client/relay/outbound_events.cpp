/*
 * Builds the visibility event with an owned type string and a one-field JSON object; false yields
 * {"visible": false}, not an absent field.
 */
#include "services/device_link_client/relay/outbound_events.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::services::device_link_client::relay::outbound_events {

core::types::EventPayload device_visibility_event(bool visible) {
    return core::types::EventPayload{std::string(kDeviceVisibilityUpdated), nlohmann::json{{"visible", visible}}};
}

} // namespace tovalo::services::device_link_client::relay::outbound_events
