// The frames of the relay WebSocket. The desktop writes DeviceLinkMessage
// frames and reads IncomingTextFrame frames; every frame is one text message
// holding one JSON object. Outgoing text is compact with members in the
// declared order and UTF-8 written raw, so its byte length is exact: the
// outbound queue budgets on it.
#pragma once

#include "error/app_error.hpp"
#include "remote_api/error.hpp"

// The records hold JSON values by value.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovalo::services::device_link_client::core::types {

// The relay protocol version this desktop speaks.
inline constexpr std::string_view kRelayProtocolVersion = "1.7";

struct RegisterPayload {
    std::string device_id;
    std::string device_name;
    std::string relay_protocol_version{kRelayProtocolVersion};
    std::optional<std::string> session_id;
    std::optional<std::string> resume_token;
};

struct HeartbeatPayload {
    std::string status;
    std::optional<double> cpu_usage;
    std::optional<double> memory_usage;
    std::optional<std::int64_t> disk_space_gb;
    std::optional<std::string> active_session_id;
};

// One relayed event, in both directions.
struct EventPayload {
    std::string event_type;
    nlohmann::json payload;  // null is a value

    bool operator==(const EventPayload&) const = default;
};

struct RpcResponsePayload {
    std::string client_id;
    std::string id;
    std::optional<nlohmann::json> result;
    std::optional<remote_api::RpcError> error;
    bool is_final = true;
    std::optional<std::string> traceparent;
    std::optional<std::string> tracestate;
};

// One remote API call from a mobile client.
struct RpcRequestPayload {
    std::string client_id;
    std::optional<std::string> user_id;
    std::string id;
    std::string method;
    nlohmann::json params;  // null is a value
    std::optional<std::string> idempotency_key;
    std::optional<std::string> traceparent;
    std::optional<std::string> tracestate;

    bool operator==(const RpcRequestPayload&) const = default;
};

namespace message {
// The sender task's stop marker: never written to the socket.
struct Shutdown {};
struct Register {
    RegisterPayload payload;
};
struct RpcResponse {
    RpcResponsePayload payload;
};
struct Event {
    EventPayload payload;
};
struct Heartbeat {
    HeartbeatPayload payload;
};
struct Ping {};
struct Pong {};
} // namespace message

using DeviceLinkMessage = std::variant<message::Shutdown, message::Register, message::RpcResponse, message::Event,
                                       message::Heartbeat, message::Ping, message::Pong>;

// The frame's text; Shutdown fails with "the enum variant
// DeviceLinkMessage::Shutdown cannot be serialized" (a JSON error).
Result<std::string> encode_message(const DeviceLinkMessage& message);

// The payload records alone, as they appear inside their frames.
std::string encode_event_payload(const EventPayload& payload);
std::string encode_rpc_response_payload(const RpcResponsePayload& payload);
std::string encode_heartbeat_payload(const HeartbeatPayload& payload);

namespace frame {
struct Registered {
    std::optional<std::string> session_id;
    std::optional<std::string> resume_token;
    std::optional<std::string> expires_at;
    std::optional<std::string> relay_instance_id;
    bool operator==(const Registered&) const = default;
};
struct Resumed {
    std::string session_id;
    std::optional<std::string> expires_at;
    std::optional<std::string> relay_instance_id;
    bool operator==(const Resumed&) const = default;
};
struct Error {
    std::string message;
    std::optional<std::string> code;
    std::optional<std::string> timestamp;
    bool operator==(const Error&) const = default;
};
struct RpcRequest {
    RpcRequestPayload payload;
    bool operator==(const RpcRequest&) const = default;
};
struct RelayEvent {
    EventPayload payload;
    std::optional<std::string> source_device_id;
    std::optional<std::string> timestamp;
    bool operator==(const RelayEvent&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
} // namespace frame

using IncomingTextFrame = std::variant<frame::Registered, frame::Resumed, frame::Error, frame::RpcRequest,
                                       frame::RelayEvent, frame::Ping, frame::Pong>;

// Why a frame was refused. Faults of the text and of the tag carry the line
// (from 1) and column where reading stopped; faults of the members, found once
// the whole object was read, carry line 0 and column 0. Only the position is
// meant for logs: the message may quote the relay's text.
struct FrameDecodeError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
};

std::expected<IncomingTextFrame, FrameDecodeError> decode_incoming_frame(std::string_view text);

// Every decoded frame but "event", as the server message handling takes it.
using ServerMessage =
    std::variant<frame::Registered, frame::Resumed, frame::Error, frame::RpcRequest, frame::Ping, frame::Pong>;

// The frame as a server message; none for a relay event, which the receiver
// handles itself.
std::optional<ServerMessage> to_server_message(IncomingTextFrame frame);

} // namespace tovalo::services::device_link_client::core::types
