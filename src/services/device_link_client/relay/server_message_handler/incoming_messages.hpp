// What the relay's frames other than events do, once decoded: an
// acknowledged registration or resumption is announced to the interface
// ("device-link-status"); an error frame is tolerated, answered with a fresh
// registration on the same connection, or ends the connection with an error
// whose kind tells the connection loop whether to retry; a request goes to
// relay request admission; JSON-level pings and pongs are only logged. The
// entry is RelayDeviceLinkClient::handle_server_message. Nothing here waits:
// a full control queue refuses at once, so the receiver is never held up.
#pragma once

#include "error/app_error.hpp"
#include "services/device_link_client/relay/ws_sender.hpp"

#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::device_link_client::relay::server_message_handler::incoming_messages {

// An error frame of the relay (an absent code counts as empty): false when
// the connection goes on; COMPATIBILITY_ERROR with the relay's message, or
// NETWORK_ERROR "Server error: {}", when it must end. "invalidResume" clears
// the stored resume credentials and offers a fresh "register" without waiting
// (AUTH_ERROR "Failed to get device ID: {}" without a device id,
// NETWORK_ERROR "Failed to send re-register message: {}" when the queue
// refuses it, which also ends the transport).
Result<bool> handle_server_error(const platform::shell::AppHandle& app,
                                 const ws_sender::DeviceLinkControlSender& control_sender, const std::string& message,
                                 const std::optional<std::string>& code);

} // namespace tovalo::services::device_link_client::relay::server_message_handler::incoming_messages
