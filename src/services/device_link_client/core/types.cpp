/*
 * Converts device link messages to JSON text and decodes incoming text frames into typed variants.
 * Encoding builds an ordered object per payload and wraps it with its type tag. Decoding parses
 * the text, scans the top-level members again for their positions, picks the variant from the tag
 * and then reads that variant's fields. The second scan is needed because parsed values keep
 * neither repeated members nor offsets. Frames other than relay events can then be passed on as
 * server messages.
 */
#include "services/device_link_client/core/types.hpp"

#include "platform/json/json.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovalo::services::device_link_client::core::types {

namespace pj = platform::json;
using pj::Json;
using pj::OrderedJson;

namespace {

OrderedJson event_payload_json(const EventPayload& payload) {
    OrderedJson out = OrderedJson::object();
    out["eventType"] = payload.event_type;
    out["payload"] = OrderedJson(payload.payload);
    return out;
}

// Session id and resume token are left out when absent, not written as null.
OrderedJson register_payload_json(const RegisterPayload& payload) {
    OrderedJson out = OrderedJson::object();
    out["deviceId"] = payload.device_id;
    out["deviceName"] = payload.device_name;
    out["relayProtocolVersion"] = payload.relay_protocol_version;
    if (payload.session_id) out["sessionId"] = *payload.session_id;
    if (payload.resume_token) out["resumeToken"] = *payload.resume_token;
    return out;
}

// The three usage keys are written in every heartbeat, whereas activeSessionId appears only when
// set.
OrderedJson heartbeat_payload_json(const HeartbeatPayload& payload) {
    OrderedJson out = OrderedJson::object();
    out["status"] = payload.status;
    out["cpuUsage"] = pj::nullable<OrderedJson>(payload.cpu_usage);
    out["memoryUsage"] = pj::nullable<OrderedJson>(payload.memory_usage);
    out["diskSpaceGb"] = pj::nullable<OrderedJson>(payload.disk_space_gb);
    if (payload.active_session_id) out["activeSessionId"] = *payload.active_session_id;
    return out;
}

// `result` and `error` are both present in every response, null when unset; the trace fields are
// omitted instead. Nothing here enforces that just one of the two is set.
OrderedJson rpc_response_payload_json(const RpcResponsePayload& payload) {
    OrderedJson out = OrderedJson::object();
    out["clientId"] = payload.client_id;
    out["id"] = payload.id;
    out["result"] = payload.result ? OrderedJson(*payload.result) : OrderedJson(nullptr);
    out["error"] = payload.error ? remote_api::to_json_value(*payload.error) : OrderedJson(nullptr);
    out["isFinal"] = payload.is_final;
    if (payload.traceparent) out["traceparent"] = *payload.traceparent;
    if (payload.tracestate) out["tracestate"] = *payload.tracestate;
    return out;
}

// Without a payload the member is left out altogether, so a ping is {"type":"ping"}.
OrderedJson tagged(std::string_view type, std::optional<OrderedJson> payload = std::nullopt) {
    OrderedJson out = OrderedJson::object();
    out["type"] = type;
    if (payload) out["payload"] = std::move(*payload);
    return out;
}

} // namespace

std::string encode_event_payload(const EventPayload& payload) { return pj::dump(event_payload_json(payload)); }
std::string encode_rpc_response_payload(const RpcResponsePayload& payload) {
    return pj::dump(rpc_response_payload_json(payload));
}
std::string encode_heartbeat_payload(const HeartbeatPayload& payload) {
    return pj::dump(heartbeat_payload_json(payload));
}

Result<std::string> encode_message(const DeviceLinkMessage& message) {
    // One overload per message kind: std::visit does not compile when a kind has none, so a new
    // message must be given its wire form here.
    struct Visitor {
        Result<OrderedJson> operator()(const message::Shutdown&) const {
            // Shutdown has no wire form; asking for one gives an error and no text.
            return Err(AppError::json_error("the enum variant DeviceLinkMessage::Shutdown cannot be serialized"));
        }
        Result<OrderedJson> operator()(const message::Register& m) const {
            return tagged("register", register_payload_json(m.payload));
        }
        Result<OrderedJson> operator()(const message::RpcResponse& m) const {
            return tagged("rpc.response", rpc_response_payload_json(m.payload));
        }
        Result<OrderedJson> operator()(const message::Event& m) const {
            return tagged("event", event_payload_json(m.payload));
        }
        Result<OrderedJson> operator()(const message::Heartbeat& m) const {
            return tagged("heartbeat", heartbeat_payload_json(m.payload));
        }
        Result<OrderedJson> operator()(const message::Ping&) const { return tagged("ping"); }
        Result<OrderedJson> operator()(const message::Pong&) const { return tagged("pong"); }
    };
    const auto value = TRY(std::visit(Visitor{}, message));
    return pj::dump(value);
}

// ---- incoming frames ----

namespace {

constexpr std::string_view kFrameType = "internally tagged enum IncomingTextFrame";
// The position in this list is the variant number. kVariantFields and the switch in read_variant
// use the same numbers, so all three must change together: "error" is 2, its fields are the third
// entry, and case 2 reads it.
constexpr std::array<std::string_view, 7> kTags = {"registered", "resumed", "error", "rpc.request",
                                                   "event",      "ping",    "pong"};
constexpr std::array<std::string_view, 4> kRegisteredFields = {"sessionId", "resumeToken", "expiresAt",
                                                               "relayInstanceId"};
constexpr std::array<std::string_view, 3> kResumedFields = {"sessionId", "expiresAt", "relayInstanceId"};
constexpr std::array<std::string_view, 3> kErrorFields = {"message", "code", "timestamp"};
constexpr std::array<std::string_view, 1> kRpcRequestFields = {"payload"};
constexpr std::array<std::string_view, 3> kRelayEventFields = {"payload", "sourceDeviceId", "timestamp"};
constexpr std::array<std::string_view, 8> kRpcRequestPayloadFields = {
    "clientId", "userId", "id", "method", "params", "idempotencyKey", "traceparent", "tracestate"};
constexpr std::array<std::string_view, 2> kEventPayloadFields = {"eventType", "payload"};
// Top-level members that may not repeat, per variant; ping and pong declare none. "type" is absent
// because the tag loop catches its repeats itself.
constexpr std::array<std::span<const std::string_view>, 7> kVariantFields = {
    kRegisteredFields, kResumedFields, kErrorFields, kRpcRequestFields, kRelayEventFields, {}, {}};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The line (from 1) and column (bytes read on that line) after `offset` bytes,
// the same count the reader's own syntax errors give.
FrameDecodeError at(std::string_view text, std::size_t offset, std::string message) {
    FrameDecodeError error{std::move(message), 1, 0};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++error.line;
            line_start = i + 1;
        }
    }
    error.column = std::min(offset, text.size()) - line_start;
    return error;
}

FrameDecodeError unpositioned(std::string message) { return FrameDecodeError{std::move(message), 0, 0}; }

// Where the members of an object lie in a text the reader has accepted: only
// the positions of the tag's faults need it, the values come from the reader.
struct MemberSpan {
    // Holds the decoded key, so an escaped spelling of "type" still compares equal; the offsets
    // refer to the raw text.
    std::string key;
    std::size_t key_end = 0;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
};

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && is_space(text[i])) ++i;
    return i;
}

// From the opening quote to just past the closing one.
std::size_t skip_string(std::string_view text, std::size_t i) {
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// Returns the offset just past the value starting at `i`. It checks no syntax and does not match
// bracket kinds, so it relies on text the reader has accepted.
std::size_t skip_value(std::string_view text, std::size_t i) {
    if (i >= text.size()) return i;
    if (text[i] == '"') return skip_string(text, i);
    if (text[i] == '{' || text[i] == '[') {
        std::size_t depth = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                // Strings are jumped whole, so a brace or bracket inside one does not alter the
                // depth.
                i = skip_string(text, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                // For [1,{"a":2}] the depth goes 1, 2, 1, 0, and the scan ends just past the outer
                // bracket.
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return i;
}

// The members of the object opening at `open`; `end` receives the offset past its "}".
std::vector<MemberSpan> object_members(std::string_view text, std::size_t open, std::size_t& end) {
    std::vector<MemberSpan> members;
    std::size_t i = skip_space(text, open + 1);
    while (i < text.size() && text[i] == '"') {
        MemberSpan member;
        member.key_end = skip_string(text, i);
        // Lets the reader decode the quoted key, escapes included, instead of comparing raw text.
        const auto key = pj::parse(text.substr(i, member.key_end - i));
        if (key && key->is_string()) member.key = key->get<std::string>();
        i = skip_space(text, member.key_end);
        if (i < text.size() && text[i] == ':') ++i;
        member.value_begin = skip_space(text, i);
        member.value_end = skip_value(text, member.value_begin);
        members.push_back(std::move(member));
        i = skip_space(text, member.value_end);
        if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
    }
    end = i < text.size() ? i + 1 : i;
    return members;
}

std::size_t occurrences(const std::vector<MemberSpan>& members, std::string_view key) {
    std::size_t n = 0;
    for (const auto& m : members) n += m.key == key ? 1 : 0;
    return n;
}

// A declared member given twice fails; undeclared ones are not looked at.
Result<void> refuse_repeated(const std::vector<MemberSpan>& members, std::span<const std::string_view> declared) {
    for (auto key : declared) {
        // The walk follows the declared order, so with two repeated fields the one declared first
        // is reported.
        if (occurrences(members, key) > 1) return Err(pj::duplicate_field(key));
    }
    return {};
}

Result<RpcRequestPayload> read_rpc_request_payload(const Json& value, bool repeated_key) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct RpcRequestPayload"));
    // Strict, unlike the frame around it: an unknown member is an error, and it is reported ahead
    // of a repeated key.
    TRY(r.refuse_unknown(kRpcRequestPayloadFields));
    // The flag says only that some key in the payload repeats, so the message cannot name it.
    if (repeated_key) return Err(AppError::json_error("duplicate field in struct RpcRequestPayload"));
    RpcRequestPayload payload;
    payload.client_id = TRY(r.string("clientId"));
    payload.user_id = TRY(r.optional_string("userId"));
    payload.id = TRY(r.string("id"));
    payload.method = TRY(r.string("method"));
    payload.params = *TRY(r.required("params"));
    payload.idempotency_key = TRY(r.optional_string("idempotencyKey"));
    payload.traceparent = TRY(r.optional_string("traceparent"));
    payload.tracestate = TRY(r.optional_string("tracestate"));
    return payload;
}

Result<EventPayload> read_event_payload(const Json& value, bool repeated_key) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct EventPayload"));
    TRY(r.refuse_unknown(kEventPayloadFields));
    if (repeated_key) return Err(AppError::json_error("duplicate field in struct EventPayload"));
    EventPayload payload;
    payload.event_type = TRY(r.string("eventType"));
    payload.payload = *TRY(r.required("payload"));
    return payload;
}

// `variant` is an index into kTags, already resolved by the caller. Unknown members of the frame
// itself are ignored, since refuse_unknown is called only for the payload records.
Result<IncomingTextFrame> read_variant(std::size_t variant, const Json& value, bool payload_repeats_key) {
    const auto r = TRY(pj::ObjectReader::open(value, kFrameType));
    switch (variant) {
        case 0: {
            frame::Registered f;
            // All four fields are optional here, while a resumed frame must carry its session id.
            f.session_id = TRY(r.optional_string("sessionId"));
            f.resume_token = TRY(r.optional_string("resumeToken"));
            f.expires_at = TRY(r.optional_string("expiresAt"));
            f.relay_instance_id = TRY(r.optional_string("relayInstanceId"));
            return f;
        }
        case 1: {
            frame::Resumed f;
            f.session_id = TRY(r.string("sessionId"));
            f.expires_at = TRY(r.optional_string("expiresAt"));
            f.relay_instance_id = TRY(r.optional_string("relayInstanceId"));
            return f;
        }
        case 2: {
            frame::Error f;
            f.message = TRY(r.string("message"));
            f.code = TRY(r.optional_string("code"));
            f.timestamp = TRY(r.optional_string("timestamp"));
            return f;
        }
        case 3: {
            const Json* payload = TRY(r.required("payload"));
            // The repeat flag matters only in this case and the next; the other variants ignore
            // it.
            return frame::RpcRequest{TRY(read_rpc_request_payload(*payload, payload_repeats_key))};
        }
        case 4: {
            frame::RelayEvent f;
            const Json* payload = TRY(r.required("payload"));
            f.payload = TRY(read_event_payload(*payload, payload_repeats_key));
            f.source_device_id = TRY(r.optional_string("sourceDeviceId"));
            f.timestamp = TRY(r.optional_string("timestamp"));
            return f;
        }
        case 5: return frame::Ping{};
        // Reached by index 6, "pong". A tag added to kTags without a case of its own would be read
        // as a pong too.
        default: return frame::Pong{};
    }
}

// Inside the frame's "payload" a repeated key is refused (the records are
// strict); everywhere else the last value counts, as in "params".
bool last_wins_outside_payload(std::span<const pj::PathStep> path) {
    return !(path.size() == 1 && !path[0].index && path[0].key == "payload");
}

} // namespace

std::expected<IncomingTextFrame, FrameDecodeError> decode_incoming_frame(std::string_view text) {
    auto parsed = pj::parse_last_wins_in(text, last_wins_outside_payload);
    bool payload_repeats_key = false;
    if (!parsed) {
        // An error with a position is passed on with it. One without is fatal too, unless it
        // reports a duplicate field.
        if (const auto position = pj::error_position(parsed.error())) {
            return std::unexpected(FrameDecodeError{parsed.error().detail(), position->first, position->second});
        }
        if (!parsed.error().detail().starts_with("duplicate field")) {
            return std::unexpected(unpositioned(parsed.error().detail()));
        }
        // Whether the repeat matters depends on the tag, read below.
        payload_repeats_key = true;
        // Parses again with repeats allowed, so that the tag can be read. A ping with a repeated
        // key in an undeclared "payload" is accepted, whereas an event fails in
        // read_event_payload.
        parsed = pj::parse(text, pj::Duplicates::LastWins);
        if (!parsed) return std::unexpected(unpositioned(parsed.error().detail()));
    }
    const Json& value = *parsed;
    const std::size_t begin = skip_space(text, 0);
    if (!value.is_object()) {
        return std::unexpected(at(text, skip_value(text, begin), pj::invalid_type(value, kFrameType).detail()));
    }

    std::size_t object_end = 0;
    const auto members = object_members(text, begin, object_end);
    std::optional<std::size_t> variant;
    // Goes through the members in text order, so the first fault decides: an unknown tag is
    // reported even if a valid "type" follows it.
    for (const auto& member : members) {
        if (member.key != "type") continue;
        // A repeat must be caught here, because the parsed value holds just the last "type".
        if (variant) return std::unexpected(at(text, member.key_end, pj::duplicate_field("type").detail()));
        const auto tag = pj::parse(text.substr(member.value_begin, member.value_end - member.value_begin));
        if (!tag || !tag->is_string()) {
            return std::unexpected(
                at(text, member.value_end, tag ? pj::invalid_type(*tag, "variant identifier").detail() : "invalid tag"));
        }
        const auto& name = tag->get_ref<const std::string&>();
        for (std::size_t i = 0; i < kTags.size(); ++i) {
            if (kTags[i] == name) variant = i;
        }
        // `variant` was empty when this member was reached, so being empty now means that its name
        // matched no tag.
        if (!variant) return std::unexpected(at(text, member.value_end, pj::unknown_variant(name, kTags).detail()));
    }
    if (!variant) return std::unexpected(at(text, object_end, pj::missing_field("type").detail()));

    // Repeats of the chosen variant's own members are refused: an error frame with two "message"
    // members fails, a ping with two "x" members passes. This has to wait for the tag, which
    // selects the list.
    if (auto repeated = refuse_repeated(members, kVariantFields[*variant]); !repeated) {
        return std::unexpected(unpositioned(repeated.error().detail()));
    }
    auto frame = read_variant(*variant, value, payload_repeats_key);
    if (!frame) return std::unexpected(unpositioned(frame.error().detail()));
    return std::move(*frame);
}

// Takes the frame by value and moves out of it. A relay event yields nothing and is lost with the
// argument, so a caller that needs it must take it out first.
std::optional<ServerMessage> to_server_message(IncomingTextFrame frame) {
    return std::visit(
        [](auto&& variant) -> std::optional<ServerMessage> {
            using T = std::decay_t<decltype(variant)>;
            // Has to be a compile-time branch: the conversion below is then not instantiated for
            // RelayEvent, and ServerMessage need not accept that type.
            if constexpr (std::is_same_v<T, frame::RelayEvent>) {
                return std::nullopt;
            } else {
                return ServerMessage(std::move(variant));
            }
        },
        std::move(frame));
}

} // namespace tovalo::services::device_link_client::core::types
