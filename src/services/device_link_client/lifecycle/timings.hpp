// The waits of the device link client's transport, in one place so that a
// test can shorten or move them by hand. The program uses the defaults.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "services/device_link_client/lifecycle/transport/device_registration.hpp"
#include "services/device_link_client/relay/ws_sender.hpp"

#include <chrono>

namespace tovalo::services::device_link_client::lifecycle {

// The waits of one relay request.
struct RelayRpcTimings {
    // For a permit of the method's class.
    platform::async::Duration permit_wait = std::chrono::seconds(8);
    // For the remote API's answer: "run.chatLoad" and "run.chatLoadThread"
    // may take the longer one.
    platform::async::Duration dispatch = std::chrono::seconds(45);
    platform::async::Duration chat_load_dispatch = std::chrono::seconds(95);
    // For room on the control queue for the response.
    platform::async::Duration response_admission = std::chrono::seconds(5);
};

struct DeviceLinkTimings {
    // A heartbeat, and the silence check, this often.
    platform::async::Duration heartbeat_interval = std::chrono::seconds(15);
    // No inbound traffic for longer than this ends the transport.
    platform::async::Duration heartbeat_silence = std::chrono::seconds(45);
    // The sender task's event pacing and its bound on every frame write.
    relay::ws_sender::SenderTimings sender;
    // Queueing the stop marker or the revocation, and the revocation's wait
    // for the sender to finish.
    platform::async::Duration control_admission = std::chrono::seconds(5);
    transport::device_registration::RegistrationTimeouts registration;
    RelayRpcTimings relay_rpc;
    // The compatibility preflight, the WebSocket connect and the wait for the
    // relay's registration acknowledgement.
    platform::async::Duration compatibility = std::chrono::seconds(5);
    platform::async::Duration connect = std::chrono::seconds(10);
    platform::async::Duration acknowledgement = std::chrono::seconds(10);
    // A session registered at least this long resets the reconnect attempts.
    platform::async::Duration stable_session = std::chrono::seconds(30);
    // The bound on queueing the session snapshot.
    platform::async::Duration snapshot_admission = std::chrono::seconds(5);
};

} // namespace tovalo::services::device_link_client::lifecycle
