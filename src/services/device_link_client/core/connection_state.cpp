#include "services/device_link_client/core/connection_state.hpp"

namespace tovalo::services::device_link_client::core::connection_state {

void disconnect_connection(DeviceLinkConnectionState& state) {
    state.phase = ConnectionPhase::disconnected();
    state.control_sender.reset();
    state.ready_control_sender.reset();
    state.event_sender.reset();
    state.frame_sender.reset();
    state.last_activity.reset();
}

} // namespace tovalo::services::device_link_client::core::connection_state
