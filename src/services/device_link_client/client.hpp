// The device link client as the rest of the program sees it: the relay
// connection's state for one product server, asked whether it is up and
// fresh, detached and shut down. One shared client is registered with the
// application handle (as DeviceLinkClient) by the device link start-up.
//
// Building a client and running its connection loop go through the
// DeviceLinkClientFactory registered with the application handle (the relay
// client's factory when none is).
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/timeline_relay_interest/capability.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::device_link_client {

// Defined inline (no out-of-line member) so that code outside the device
// link library, such as the chat stream's relay half, can hold and call it.
class DeviceLinkClient {
public:
    virtual ~DeviceLinkClient() = default;

    // Replaces the server URL when it differs (logged at info level).
    virtual void set_server_url(std::string server_url) = 0;
    virtual std::string server_url() const = 0;
    // Connected with an open relay WebSocket.
    virtual bool is_connected() const = 0;
    // Connected, and no transport activity for longer than `max_idle`.
    virtual bool transport_is_stale(std::chrono::milliseconds max_idle) const = 0;
    // Detaches the current transport; the connection loop of an older
    // transport generation ends. Answers the generation after the call.
    virtual platform::async::Task<std::uint64_t> disconnect_transport() = 0;
    // Detaches the transport and stops the relay request tasks; never fails.
    virtual platform::async::Task<void> shutdown() = 0;
    // Normalises the relay event `event_name` with `payload` and queues it on
    // the outbound event queue of the ready connection; succeeds once it is
    // admitted. NETWORK_ERROR "Device link client not connected" or "Device
    // link event transport closed"; INVALID_ARGUMENT_ERROR "Unsupported event
    // type: {}" or "Event payload contains snake_case key at {}", and the
    // queue's own refusals. With `include_control`, a full queue or a frame
    // too large also reports a transport failure so that the link reconnects
    // and the mobile side reconciles what it missed.
    virtual Result<void> admit_event_with_transport_recovery(std::string_view event_name, const nlohmann::json& payload,
                                                             bool include_control) = 0;
    // Tells the relay that this desktop is no longer visible ("device-visibility-
    // updated" {"visible": false}, bounded), then stops and detaches the
    // transport and ends the running relay requests, whatever the send gave.
    // NETWORK_ERROR "Device link transport is not ready; remote-access
    // revocation was not sent" or "Failed to send remote-access revocation
    // before shutdown: {}" when the revocation did not go out.
    virtual platform::async::Task<Result<void>> revoke_remote_access_and_shutdown() = 0;
    // The session's capability while a remote client holds an unexpired
    // timeline-interest lease at `instant`; a client without an interest
    // registry answers none.
    virtual std::optional<timeline_relay_interest::TimelineRelayInterestCapability> current_session_capability_at(
        std::string_view app_session_id, std::chrono::steady_clock::time_point instant) {
        (void)app_session_id;
        (void)instant;
        return std::nullopt;
    }
};

class DeviceLinkClientFactory {
public:
    virtual ~DeviceLinkClientFactory();
    // DeviceLinkClient::new: the client's state for `server_url`, no connection.
    virtual std::shared_ptr<DeviceLinkClient> create(std::shared_ptr<platform::shell::AppHandle> app,
                                                     std::string server_url) = 0;
    // Runs the relay connection loop of the registered client for that
    // transport generation until the loop ends.
    virtual platform::async::Task<Result<void>> start(std::string server_url,
                                                      std::shared_ptr<platform::shell::AppHandle> app,
                                                      std::uint64_t transport_generation) = 0;
};

// Through the registered factory, else the relay client's.
std::shared_ptr<DeviceLinkClient> new_device_link_client(std::shared_ptr<platform::shell::AppHandle> app,
                                                         std::string server_url);
platform::async::Task<Result<void>> start_device_link_client(std::string server_url,
                                                             std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::uint64_t transport_generation);

} // namespace tovalo::services::device_link_client
