#include "services/browser/ipc_routing/router.hpp"

#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "services/browser/bridge/secret.hpp"
#include "services/browser/command_queue/bridge.hpp"

namespace tovalo::services::browser::ipc_routing {

namespace async = platform::async;
using nlohmann::json;

namespace {

json error_reply(std::string text) { return json{{"type", "tovalo.error"}, {"error", std::move(text)}}; }

bool is_poll(const std::string& type) { return type == "tovalo.next" || type == "next" || type == "tovalo.ready"; }
bool is_result(const std::string& type) { return type == "tovalo.result" || type == "result"; }
bool is_status(const std::string& type) { return type == "tovalo.status" || type == "status"; }

} // namespace

bool ipc_request_authorized(const json& request) {
    if (!request.is_object()) return false;
    const auto given = request.find("bridgeSecret");
    if (given == request.end() || !given->is_string()) return false;
    // Read anew every time: a replaced secret file counts from the next request.
    auto secret = bridge::browser_bridge_ipc_secret();
    if (!secret) return false;
    return given->get_ref<const std::string&>() == *secret;
}

json attach_request_id(json reply, const std::optional<std::string>& request_id) {
    if (request_id && reply.is_object()) reply["requestId"] = *request_id;
    return reply;
}

Result<BrowserBridgeIpcRequest> read_ipc_request(const json& request) {
    auto reader = TRY(platform::json::ObjectReader::open(request, "BrowserBridgeIpcRequest"));
    BrowserBridgeIpcRequest typed;
    typed.type = TRY(reader.string("type"));
    typed.client = TRY(reader.optional_string("client"));
    typed.id = TRY(reader.optional_string("id"));
    if (const json* result = reader.find("result"); result && !result->is_null()) typed.result = *result;
    return typed;
}

async::Task<json> route_typed_ipc_request(std::shared_ptr<command_queue::BrowserBridge> bridge,
                                          BrowserBridgeIpcRequest request) {
    if (is_poll(request.type)) {
        auto command = co_await bridge->next_command(std::move(request.client));
        co_return command_queue::command_poll_reply(command);
    }
    if (is_result(request.type)) {
        if (!request.id || request.id->empty()) co_return error_reply("Browser bridge result is missing command id.");
        json result = request.result ? std::move(*request.result) : json(nullptr);
        const bool accepted = co_await bridge->complete_command(std::move(*request.id), std::move(result));
        co_return json{{"type", "tovalo.resultAccepted"}, {"accepted", accepted}};
    }
    if (is_status(request.type)) {
        auto status = co_await bridge->status();
        co_return status;
    }
    co_return error_reply("Unknown browser bridge message type: " + request.type);
}

async::Task<json> route_ipc_request(std::shared_ptr<command_queue::BrowserBridge> bridge, json request) {
    std::optional<std::string> request_id;
    if (request.is_object())
        if (auto it = request.find("requestId"); it != request.end() && it->is_string())
            request_id = it->get<std::string>();
    if (!ipc_request_authorized(request)) {
        if (request_id && request_id->size() > kMaxUnauthorizedRequestIdBytes) request_id.reset();
        co_return attach_request_id(error_reply("Browser bridge IPC request is not authorized."), request_id);
    }
    auto typed = read_ipc_request(request);
    if (!typed)
        co_return attach_request_id(error_reply("Invalid browser bridge request: " + typed.error().detail()), request_id);
    json reply = co_await route_typed_ipc_request(std::move(bridge), std::move(*typed));
    co_return attach_request_id(std::move(reply), request_id);
}

} // namespace tovalo::services::browser::ipc_routing
