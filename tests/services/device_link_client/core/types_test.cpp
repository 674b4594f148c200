#include "services/device_link_client/core/types.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace tovalo::services::device_link_client::core::types {
namespace {

using nlohmann::json;

std::string encoded(const DeviceLinkMessage& message) {
    auto text = encode_message(message);
    EXPECT_TRUE(text.has_value()) << text.error().to_string();
    return text.value_or("");
}

TEST(DeviceLinkMessageEncoding, FramesAreCompactInDeclaredOrder) {
    EXPECT_EQ(encoded(message::Register{{"d", "n", "1.7", {}, {}}}),
              R"({"type":"register","payload":{"deviceId":"d","deviceName":"n","relayProtocolVersion":"1.7"}})");
    EXPECT_EQ(encoded(message::Register{{"d", "n", "1.7", "s", "t"}}),
              R"({"type":"register","payload":{"deviceId":"d","deviceName":"n","relayProtocolVersion":"1.7",)"
              R"("sessionId":"s","resumeToken":"t"}})");
    EXPECT_EQ(encoded(message::Heartbeat{{"online", {}, {}, {}, {}}}),
              R"({"type":"heartbeat","payload":{"status":"online","cpuUsage":null,"memoryUsage":null,"diskSpaceGb":null}})");
    EXPECT_EQ(encode_heartbeat_payload({.status = "online",
                                        .cpu_usage = 12.5,
                                        .memory_usage = 3.0,
                                        .disk_space_gb = -2,
                                        .active_session_id = "a"}),
              R"({"status":"online","cpuUsage":12.5,"memoryUsage":3.0,"diskSpaceGb":-2,"activeSessionId":"a"})");
    EXPECT_EQ(encoded(message::Ping{}), R"({"type":"ping"})");
    EXPECT_EQ(encoded(message::Pong{}), R"({"type":"pong"})");
    EXPECT_EQ(encoded(message::Event{{"x", json::parse(R"({"b":1,"a":null})")}}),
              R"({"type":"event","payload":{"eventType":"x","payload":{"a":null,"b":1}}})");
}

TEST(DeviceLinkMessageEncoding, RpcResponsePayload) {
    EXPECT_EQ(encode_rpc_response_payload({"c", "1", {}, {}, true, {}, {}}),
              R"({"clientId":"c","id":"1","result":null,"error":null,"isFinal":true})");
    RpcResponsePayload full{.client_id = "c",
                            .id = "1",
                            .result = json::parse(R"({"z":[1,2],"a":"b"})"),
                            .error = remote_api::RpcError{-32603, "busy", json{{"k", 1}}},
                            .is_final = false,
                            .traceparent = "tp",
                            .tracestate = "ts"};
    EXPECT_EQ(encoded(message::RpcResponse{full}),
              R"({"type":"rpc.response","payload":{"clientId":"c","id":"1","result":{"a":"b","z":[1,2]},)"
              R"("error":{"code":-32603,"message":"busy","data":{"k":1}},"isFinal":false,"traceparent":"tp",)"
              R"("tracestate":"ts"}})");
    full.error->data.reset();
    EXPECT_NE(encode_rpc_response_payload(full).find(R"("error":{"code":-32603,"message":"busy"},)"), std::string::npos);
}

TEST(DeviceLinkMessageEncoding, OnlyQuotesBackslashesAndControlsAreEscaped) {
    const std::string text = encode_event_payload({"é\"\\/\x7f", std::string("\b\f\n\r\t\x01\x1f")});
    EXPECT_EQ(text, "{\"eventType\":\"é\\\"\\\\/\x7f\",\"payload\":\"\\b\\f\\n\\r\\t\\u0001\\u001f\"}");
    // The size the outbound queue budgets on is this text's byte length.
    EXPECT_EQ(text.size(), 59u);
}

TEST(DeviceLinkMessageEncoding, ShutdownIsNeverWritten) {
    const auto text = encode_message(message::Shutdown{});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().detail(), "the enum variant DeviceLinkMessage::Shutdown cannot be serialized");
}

struct FrameCase {
    const char* name;
    std::string text;
    std::optional<IncomingTextFrame> expected;  // nullopt: refused
    std::size_t line = 0;
    std::size_t column = 0;
};

RpcRequestPayload request(json params) {
    return {"c", {}, "1", "run.list", std::move(params), {}, {}, {}};
}

TEST(IncomingTextFrameDecoding, FollowsTheFrameRules) {
    const FrameCase cases[] = {
        {"registered alone", R"({"type":"registered"})", frame::Registered{}},
        {"registered with null token", R"({"type":"registered","sessionId":"","resumeToken":null})",
         frame::Registered{"", {}, {}, {}}},
        {"tag after members", R"({"sessionId":"s","type":"resumed","resumeToken":"t","other":[1]})",
         frame::Resumed{"s", {}, {}}},
        {"resumed without session", R"({"type":"resumed"})", std::nullopt, 0, 0},
        {"wrong-case tag", R"({"type":"Registered"})", std::nullopt, 1, 20},
        {"non-string tag", R"({"a":1,"type":5,"b":2})", std::nullopt, 1, 15},
        {"type twice", R"({"type":"ping","type":"ping"})", std::nullopt, 1, 21},
        {"no type", "{\"a\":1\n}", std::nullopt, 2, 1},
        {"not an object", R"(  "ping" )", std::nullopt, 1, 8},
        {"declared member twice", R"({"type":"resumed","sessionId":"a","sessionId":"b"})", std::nullopt, 0, 0},
        {"undeclared member twice", R"({"type":"resumed","sessionId":"a","x":1,"x":2})", frame::Resumed{"a", {}, {}}},
        {"error with null code", R"({"type":"error","message":"m","code":null,"extra":true})",
         frame::Error{"m", {}, {}}},
        {"error with numeric code", R"({"type":"error","message":"m","code":4})", std::nullopt, 0, 0},
        {"error without message", R"({"type":"error"})", std::nullopt, 0, 0},
        {"numeric timestamp", R"({"type":"event","payload":{"eventType":"e","payload":1},"timestamp":1})",
         std::nullopt, 0, 0},
        {"rpc request, minimal", R"({"type":"rpc.request","payload":{"clientId":"c","id":"1","method":"run.list","params":null}})",
         frame::RpcRequest{request(nullptr)}},
        {"rpc request, member beside it",
         R"({"type":"rpc.request","extra":{"a":1,"a":2},"payload":{"clientId":"c","id":"1","method":"run.list","params":null}})",
         frame::RpcRequest{request(nullptr)}},
        {"rpc request, member inside it",
         R"({"type":"rpc.request","payload":{"clientId":"c","id":"1","method":"run.list","params":null,"x":1}})",
         std::nullopt, 0, 0},
        {"rpc request, repeated member inside it",
         R"({"type":"rpc.request","payload":{"clientId":"c","id":"1","id":"2","method":"run.list","params":null}})",
         std::nullopt, 0, 0},
        {"rpc request, without params", R"({"type":"rpc.request","payload":{"clientId":"c","id":"1","method":"run.list"}})",
         std::nullopt, 0, 0},
        {"params keep the last repeated value",
         R"({"type":"rpc.request","payload":{"clientId":"c","id":"1","method":"run.list","params":{"a":1,"b":{"c":1,"c":2},"a":3}}})",
         frame::RpcRequest{request(json::parse(R"({"a":3,"b":{"c":2}})"))}},
        {"rpc request, all members",
         R"({"type":"rpc.request","payload":{"clientId":"c","userId":"u","id":"1","method":"m","params":[],)"
         R"("idempotencyKey":"k","traceparent":"p","tracestate":"s"}})",
         frame::RpcRequest{{"c", "u", "1", "m", json::array(), "k", "p", "s"}}},
        {"event with null payload inside", R"({"type":"event","payload":{"eventType":"e","payload":null},"sourceDeviceId":"d"})",
         frame::RelayEvent{{"e", nullptr}, "d", {}}},
        {"event with null payload", R"({"type":"event","payload":null})", std::nullopt, 0, 0},
        {"event record with extra member", R"({"type":"event","payload":{"eventType":"e","payload":1,"x":2}})",
         std::nullopt, 0, 0},
        {"ping with members", R"({"type":"ping","payload":{"a":1,"a":2},"x":[]})", frame::Ping{}},
        {"pong", " \t\r\n{\"type\":\"pong\"} \n", frame::Pong{}},
        {"trailing text", R"({"type":"ping"} x)", std::nullopt, 1, 17},
        {"second value", "{\"type\":\"ping\"}\n{}", std::nullopt, 2, 1},
        {"broken json", "{\"type\":\n\"ping\",}", std::nullopt, 2, 8},
        {"empty text", "  ", std::nullopt, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_incoming_frame(c.text);
        if (c.expected) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
            EXPECT_TRUE(*decoded == *c.expected);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().line, c.line) << decoded.error().message;
            EXPECT_EQ(decoded.error().column, c.column) << decoded.error().message;
        }
    }
}

} // namespace
} // namespace tovalo::services::device_link_client::core::types
