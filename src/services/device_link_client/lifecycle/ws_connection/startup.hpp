// The steps of one relay connection session up to a registered transport:
// what the connection needs (server URL, remote-access switch, device id,
// token, compatibility preflight, device registration), the WebSocket connect
// under its time limit, the "register" frame (resuming the stored relay
// session when there is one) and the wait for the relay's acknowledgement.
// Every step races the connection loop's stop signal and reports Stopped
// when the stop won.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/net/websocket.hpp"
#include "services/device_link_client/core/types.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace tovalo::services::device_link_client {
class RegistrationClaim;
class RelayDeviceLinkClient;
}

namespace tovalo::services::device_link_client::lifecycle::ws_connection::startup {

struct ConnectionStart {
    std::string server_url;
    std::string device_id;
    std::string token;
    bool allow_remote_access = false;
};

struct Stopped {};
// The database is not available yet.
struct Deferred {};
struct TimedOut {};
struct Registered {};
// The receiver ended without an acknowledgement.
struct AcknowledgementLost {};
struct Acknowledged {
    core::types::ServerMessage acknowledgement;
};

using LoadOutcome = std::variant<Stopped, Deferred, AppError, ConnectionStart>;
using ConnectOutcome = std::variant<Stopped, TimedOut, AppError, platform::net::WebSocketConnection>;
using RegisterOutcome = std::variant<Stopped, AppError, Registered>;
using AcknowledgementOutcome = std::variant<Stopped, TimedOut, AcknowledgementLost, Acknowledged>;

platform::async::Task<LoadOutcome> load_enabled_connection(std::shared_ptr<RelayDeviceLinkClient> client,
                                                           std::uint64_t started_under);

// Within the client's connect limit.
platform::async::Task<ConnectOutcome> connect_websocket(std::shared_ptr<RelayDeviceLinkClient> client,
                                                        platform::net::WebSocketRequest request,
                                                        std::uint64_t started_under);

// Writes "register" on the socket before any task of the transport exists.
platform::async::Task<RegisterOutcome> register_connected_transport(std::shared_ptr<RelayDeviceLinkClient> client,
                                                                    platform::net::WebSocketWriter writer,
                                                                    std::string device_id,
                                                                    std::uint64_t started_under);

// Within the client's acknowledgement limit. A limit or a stop that comes
// after the receiver claimed the registration settles nothing: the limit then
// takes the acknowledgement on its way; a stop still ends the transport, whose
// acknowledgement nobody announces.
platform::async::Task<AcknowledgementOutcome> finish_registration(
    std::shared_ptr<RelayDeviceLinkClient> client, std::shared_ptr<RegistrationClaim> claim,
    platform::async::OneshotReceiver<core::types::ServerMessage> acknowledged, std::uint64_t started_under);

} // namespace tovalo::services::device_link_client::lifecycle::ws_connection::startup
