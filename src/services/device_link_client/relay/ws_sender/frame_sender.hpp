// The writes of the relay sender task: one frame under its deadline, the
// next authorized desktop event, and a control message with the two that
// end the transport (the stop marker and the remote-access revocation).
#pragma once

#include "platform/async/task_fwd.hpp"
#include "services/device_link_client/core/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovalo::platform::net {
class WebSocketWriter;
}

namespace tovalo::services::device_link_client::relay::outbound_events {
class OutboundEventReceiver;
}

namespace tovalo::services::device_link_client::relay::ws_sender {
class ControlTransportFailure;
}

namespace tovalo::services::device_link_client::relay::ws_sender::frame_sender {

struct TextFrame {
    std::string text;
};
struct BinaryFrame {
    std::vector<std::uint8_t> bytes;
};
// Without status code or reason.
struct CloseFrame {};
using Frame = std::variant<TextFrame, BinaryFrame, CloseFrame>;

// Names the kind of frame in log lines: "control", "event", "binary",
// "close", "remote-access revocation".
inline constexpr std::string_view kControlLabel = "control";
inline constexpr std::string_view kEventLabel = "event";
inline constexpr std::string_view kBinaryLabel = "binary";
inline constexpr std::string_view kCloseLabel = "close";
inline constexpr std::string_view kRevocationLabel = "remote-access revocation";

// Writes and flushes the frame within `deadline`; false (logged at error
// level) when the WebSocket failed or the deadline passed.
platform::async::Task<bool> send_websocket_frame(platform::net::WebSocketWriter& writer, Frame frame,
                                                 std::string_view label, platform::async::Duration deadline);

// Takes at most one event from the queue and writes it; an empty queue or an
// event whose timeline lease has lapsed writes nothing and succeeds.
platform::async::Task<bool> send_next_authorized_event(platform::net::WebSocketWriter& writer,
                                                       outbound_events::OutboundEventReceiver& events,
                                                       platform::async::Duration deadline);

// "device-visibility-updated" whose payload's "visible" is the boolean false.
bool is_remote_access_revocation(const core::types::DeviceLinkMessage& message);

// Writes one control message; whether the sender task goes on. The stop
// marker writes a close frame and ends; a revocation writes its frame and a
// close frame and ends; a message that cannot be serialized is dropped.
// Failed writes of these frames are reported on `failure`. `text`: the
// message's frame text when the queue already made it.
platform::async::Task<bool> send_control_message(platform::net::WebSocketWriter& writer,
                                                 core::types::DeviceLinkMessage message,
                                                 ControlTransportFailure& failure,
                                                 platform::async::Duration deadline,
                                                 std::optional<std::string> text = std::nullopt);

} // namespace tovalo::services::device_link_client::relay::ws_sender::frame_sender
