// The receiving side of one relay transport: the only reader of its
// WebSocket. It marks the transport alive on what the relay sends, claims the
// registration on the relay's acknowledgement and hands it to the connection
// loop (which announces it once it keeps the transport), hands the relay's
// other frames to the server message handling, re-emits relayed events to
// the interface with "relayOrigin" "remote", and answers WebSocket pings with
// a pong on the control queue. How it ended is its outcome: nothing on an
// orderly end, else the error that ended it.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/task_handle.hpp"
#include "services/device_link_client/core/types.hpp"
#include "services/device_link_client/relay/ws_sender.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::net {
class WebSocketReader;
}
namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::services::device_link_client {
class RegistrationClaim;
class RelayDeviceLinkClient;
}

namespace tovalo::services::device_link_client::relay::receiver {

// Filled when the task ends by itself (not when it was aborted or threw).
struct ReceiverOutcome {
    std::optional<Result<void>> result;
    // Why it ended without a result, when something escaped it.
    std::optional<std::string> failure;
};

// The serialised "session-snapshot" event may be at most this long.
inline constexpr std::size_t kMaxSessionSnapshotBytes = std::size_t{32} * 1024 * 1024 - 16 * 1024;

platform::async::TaskHandle<> spawn_receiver_task(std::shared_ptr<RelayDeviceLinkClient> client,
                                                platform::net::WebSocketReader reader,
                                                std::shared_ptr<platform::shell::AppHandle> app,
                                                ws_sender::DeviceLinkControlSender control_sender,
                                                std::shared_ptr<RegistrationClaim> registration_claim,
                                                platform::async::OneshotSender<core::types::ServerMessage> registration_acknowledged,
                                                std::uint64_t generation, std::shared_ptr<ReceiverOutcome> outcome);

// At most one warning per 10 seconds (wall clock), across all transports.
void warn_invalid_text_frame(std::size_t line, std::size_t column, std::uint64_t now_ms);
#ifdef TOVALO_TEST_SEAMS
// As at the start of the process: the next invalid frame warns.
void reset_invalid_text_frame_warning_for_tests();
#endif

// What follows an acknowledgement once the connection loop keeps its
// transport: the status announcement, at once, then the session snapshot as
// a task of its own.
void announce_registration(std::shared_ptr<platform::shell::AppHandle> app,
                           ws_sender::DeviceLinkControlSender control_sender,
                           std::shared_ptr<RelayDeviceLinkClient> client, std::uint64_t generation,
                           core::types::ServerMessage acknowledgement);

} // namespace tovalo::services::device_link_client::relay::receiver
