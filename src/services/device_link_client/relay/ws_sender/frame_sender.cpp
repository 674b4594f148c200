/*
 * Writes single frames to the relay WebSocket and turns each outcome into a bool that tells the
 * caller whether to keep using the transport. Event and control messages become a Frame and pass
 * through one function, which picks the writer call, applies the deadline and logs a failure. The
 * control path also records failed writes on the shared failure object. There, false does not by
 * itself mean an error: a shutdown or revocation ends with false even when its writes succeed.
 */
#include "services/device_link_client/relay/ws_sender/frame_sender.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/net/websocket.hpp"
#include "services/device_link_client/relay/outbound_events.hpp"
#include "services/device_link_client/relay/outbound_events/queue.hpp"
#include "services/device_link_client/relay/ws_sender.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::services::device_link_client::relay::ws_sender::frame_sender {

namespace {

constexpr std::string_view kFrameSenderLogTarget = "app::services::device_link_client::relay::ws_sender::frame_sender";

// Whole seconds, as the deadline's log line names it.
long long whole_seconds(platform::async::Duration d) {
    // Truncates: 1500 ms is logged as 1, and anything below a second as 0.
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

} // namespace

// The writer and the label's characters are only referenced across the suspension, so both must
// outlive the task; the frame is owned by it.
platform::async::Task<bool> send_websocket_frame(platform::net::WebSocketWriter& writer, Frame frame,
                                                 std::string_view label, platform::async::Duration deadline) {
    platform::net::WebSocketSent sent;
    if (auto* text = std::get_if<TextFrame>(&frame)) {
        sent = co_await writer.send_text(std::move(text->text), deadline);
    } else if (auto* binary = std::get_if<BinaryFrame>(&frame)) {
        sent = co_await writer.send_binary(std::move(binary->bytes), deadline);
    } else {
        // Reached for whatever is neither text nor binary, today only CloseFrame. A new
        // alternative in Frame needs its own branch, or it would be sent as a close.
        sent = co_await writer.send_close(deadline);
    }
    if (sent) co_return true;
    if (sent.error().timed_out) {
        LOG_ERROR(kFrameSenderLogTarget, "WebSocket {} send timed out after {} seconds; reconnecting", label,
                  whole_seconds(deadline));
    } else {
        LOG_ERROR(kFrameSenderLogTarget, "Failed to send WebSocket {} message: {}", label, sent.error().message);
    }
    co_return false;
}

platform::async::Task<bool> send_next_authorized_event(platform::net::WebSocketWriter& writer,
                                                       outbound_events::OutboundEventReceiver& events,
                                                       platform::async::Duration deadline) {
    auto next = events.try_take_next();
    if (!next) co_return true;
    // Checked once more just before the write: the lease may have lapsed while the event waited.
    auto text = std::move(*next).into_authorized_json();
    // The event has already left the queue, so a lapsed one is dropped for good and not retried.
    if (!text) co_return true;
    // A failed write is only logged and returned as false; this path has no failure object to
    // report on.
    co_return co_await send_websocket_frame(writer, TextFrame{std::move(*text)}, kEventLabel, deadline);
}

bool is_remote_access_revocation(const core::types::DeviceLinkMessage& message) {
    const auto* event = std::get_if<core::types::message::Event>(&message);
    if (!event || event->payload.event_type != outbound_events::kDeviceVisibilityUpdated) return false;
    const auto& payload = event->payload.payload;
    if (!payload.is_object()) return false;
    const auto visible = payload.find("visible");
    // The type test must come before get<bool>, which throws on a non-boolean. A missing key,
    // null, 0 or the string "false" therefore does not count as a revocation.
    return visible != payload.end() && visible->is_boolean() && !visible->get<bool>();
}

platform::async::Task<bool> send_control_message(platform::net::WebSocketWriter& writer,
                                                 core::types::DeviceLinkMessage message,
                                                 ControlTransportFailure& failure,
                                                 platform::async::Duration deadline,
                                                 std::optional<std::string> queued_text) {
    if (std::holds_alternative<core::types::message::Shutdown>(message)) {
        LOG_DEBUG(kFrameSenderLogTarget, "Device link sender received shutdown request");
        if (!co_await send_websocket_frame(writer, CloseFrame{}, kCloseLabel, deadline))
            failure.report("shutdown close frame send failed");
        // False whether or not the close frame went out; only the failure record tells the two
        // apart.
        co_return false;
    }
    if (is_remote_access_revocation(message)) {
        // Encodes the message itself and leaves any queued text unused.
        auto text = core::types::encode_message(message);
        if (!text) {
            LOG_ERROR(kFrameSenderLogTarget, "Failed to serialize remote-access revocation: {}", text.error().detail());
            co_return false;
        }
        // The revocation goes out before the close frame, since nothing can follow a close. If
        // this write fails, the close is not attempted.
        if (!co_await send_websocket_frame(writer, TextFrame{std::move(*text)}, kRevocationLabel, deadline)) {
            failure.report("remote-access revocation frame send failed");
            co_return false;
        }
        if (!co_await send_websocket_frame(writer, CloseFrame{}, kCloseLabel, deadline))
            failure.report("remote-access revocation close frame send failed");
        // The desktop is no longer reachable: this transport has nothing more to say.
        co_return false;
    }
    // Text made by the queue saves a second encoding. It must belong to the same message, because
    // the branches above decided on the message and not on the text.
    Result<std::string> text = queued_text ? Result<std::string>(std::move(*queued_text)) : core::types::encode_message(message);
    if (!text) {
        LOG_ERROR(kFrameSenderLogTarget, "Failed to serialize control message: {}", text.error().detail());
        // One message that cannot be encoded says nothing about the connection, so the sender goes
        // on, unlike after a failed write.
        co_return true;
    }
    if (!co_await send_websocket_frame(writer, TextFrame{std::move(*text)}, kControlLabel, deadline)) {
        failure.report("control frame send failed");
        co_return false;
    }
    co_return true;
}

} // namespace tovalo::services::device_link_client::relay::ws_sender::frame_sender
