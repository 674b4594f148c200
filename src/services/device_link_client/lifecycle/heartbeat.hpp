// The heartbeat task of one registered relay transport. On every tick (the
// first at once) it ends the transport when nothing came in for too long,
// ends it when the user switched remote access off (telling the interface
// "disabled"), and otherwise offers the server an "online" heartbeat without
// waiting: a congested control queue ends the transport rather than delaying
// the heartbeat. It never reconnects anything itself; its end is what the
// connection loop sees.
#pragma once

#include "platform/async/task_handle.hpp"

#include <cstdint>
#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::device_link_client {
class RelayDeviceLinkClient;
}

namespace tovalo::services::device_link_client::relay::ws_sender {
class DeviceLinkControlSender;
}

namespace tovalo::services::device_link_client::lifecycle::heartbeat {

// Runs on the client's runtime, with its interval and silence limit.
platform::async::TaskHandle<> spawn_heartbeat_task(std::shared_ptr<RelayDeviceLinkClient> client,
                                                 std::shared_ptr<platform::shell::AppHandle> app,
                                                 relay::ws_sender::DeviceLinkControlSender control_sender,
                                                 std::uint64_t generation);

} // namespace tovalo::services::device_link_client::lifecycle::heartbeat
