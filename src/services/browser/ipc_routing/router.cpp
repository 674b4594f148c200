/*
 * Turns one raw JSON request into one reply: the secret is checked first, then the shape, then the
 * type picks the call on the bridge. route_ipc_request_on is the whole path, and route_ipc_request
 * is the same path without a connection. Polls that come through it are answered in
 * route_typed_on, which keeps the taken command beside the reply; results and status requests go
 * on to route_typed_ipc_request. Nothing is stored here between requests: the queue and its state
 * belong to the bridge.
 */
#include "services/browser/ipc_routing/router.hpp"

#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "services/browser/bridge/secret.hpp"
#include "services/browser/command_queue/bridge.hpp"

#include <fmt/format.h>

namespace tovalo::services::browser::ipc_routing {

namespace async = platform::async;
using nlohmann::json;

namespace {

json error_reply(std::string text) { return json{{"type", "tovalo.error"}, {"error", std::move(text)}}; }

// Types are matched exactly, case included. A poll has three accepted spellings, a result and a
// status request two each.
bool is_poll(const std::string& type) { return type == "tovalo.next" || type == "next" || type == "tovalo.ready"; }
bool is_result(const std::string& type) { return type == "tovalo.result" || type == "result"; }
bool is_status(const std::string& type) { return type == "tovalo.status" || type == "status"; }

} // namespace

// A request that is no object, or whose secret is missing or not text, is turned down before the
// secret is read at all.
bool ipc_request_authorized(const json& request) {
    if (!request.is_object()) return false;
    const auto given = request.find("bridgeSecret");
    if (given == request.end() || !given->is_string()) return false;
    // Read anew every time: a replaced secret file counts from the next request.
    auto secret = bridge::browser_bridge_ipc_secret();
    // A secret that cannot be obtained authorizes nobody.
    if (!secret) return false;
    // get_ref throws on any other type, so it relies on the is_string() test above.
    return given->get_ref<const std::string&>() == *secret;
}

// A "requestId" already in the reply is overwritten; without an id, or with a reply that is no
// object, the reply passes unchanged.
json attach_request_id(json reply, const std::optional<std::string>& request_id) {
    if (request_id && reply.is_object()) reply["requestId"] = *request_id;
    return reply;
}

// Each TRY leaves with the reader's error at the first bad field. "id" is optional at this stage,
// since only a result needs one; route_typed_ipc_request checks that.
Result<BrowserBridgeIpcRequest> read_ipc_request(const json& request) {
    auto reader = TRY(platform::json::ObjectReader::open(request, "BrowserBridgeIpcRequest"));
    BrowserBridgeIpcRequest typed;
    typed.type = TRY(reader.string("type"));
    typed.client = TRY(reader.optional_string("client"));
    typed.id = TRY(reader.optional_string("id"));
    // The value is copied, so the typed request does not depend on `request` afterwards.
    if (const json* result = reader.find("result"); result && !result->is_null()) typed.result = *result;
    return typed;
}

namespace {

async::Task<RoutedIpcReply> route_typed_on(std::shared_ptr<command_queue::BrowserBridge> bridge,
                                          BrowserBridgeIpcRequest request,
                                          std::shared_ptr<const command_queue::PollConnection> connection) {
    if (is_poll(request.type)) {
        auto command = co_await bridge->next_command(std::move(request.client), std::move(connection));
        // Built before the next line moves `command` away; the reply needs the command's content.
        json reply = command_queue::command_poll_reply(command);
        co_return RoutedIpcReply{std::move(reply), std::move(command)};
    }
    co_return RoutedIpcReply{co_await route_typed_ipc_request(std::move(bridge), std::move(request)), std::nullopt};
}

} // namespace

async::Task<json> route_typed_ipc_request(std::shared_ptr<command_queue::BrowserBridge> bridge,
                                          BrowserBridgeIpcRequest request) {
    if (is_poll(request.type)) {
        // No connection is passed, so this poll ends only with a command, at the end of its wait
        // or when the bridge stops.
        auto command = co_await bridge->next_command(std::move(request.client));
        co_return command_queue::command_poll_reply(command);
    }
    if (is_result(request.type)) {
        // An empty id is refused like a missing one, before the bridge is asked.
        if (!request.id || request.id->empty()) co_return error_reply("Browser bridge result is missing command id.");
        // A result without a value still completes its command, with null.
        json result = request.result ? std::move(*request.result) : json(nullptr);
        // False means that no caller was waiting for this id. That is an ordinary answer with
        // "accepted": false, not an error reply.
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
    auto routed = co_await route_ipc_request_on(std::move(bridge), std::move(request), nullptr);
    co_return std::move(routed.reply);
}

async::Task<RoutedIpcReply> route_ipc_request_on(std::shared_ptr<command_queue::BrowserBridge> bridge, json request,
                                                 std::shared_ptr<const command_queue::PollConnection> connection) {
    // Read before the authorization so that refusals can carry the id too. An id that is not text
    // is ignored, and the reply then has none.
    std::optional<std::string> request_id;
    if (request.is_object())
        if (auto it = request.find("requestId"); it != request.end() && it->is_string())
            request_id = it->get<std::string>();
    if (!ipc_request_authorized(request)) {
        // Dropped whole, not cut, since a shortened id would match no request: 256 bytes are
        // echoed, 257 are not.
        if (request_id && request_id->size() > kMaxUnauthorizedRequestIdBytes) request_id.reset();
        co_return RoutedIpcReply{attach_request_id(error_reply("Browser bridge IPC request is not authorized."), request_id),
                                 std::nullopt};
    }
    // Parsed only after the authorization, so a client without the secret learns nothing about the
    // shape of its request.
    auto typed = read_ipc_request(request);
    if (!typed)
        co_return RoutedIpcReply{
            attach_request_id(error_reply("Invalid browser bridge request: " + typed.error().detail()), request_id),
            std::nullopt};
    // Every command was measured with the longest id a poll may carry.
    if (is_poll(typed->type) && request_id && !command_queue::poll_request_id_fits(*request_id))
        co_return RoutedIpcReply{error_reply(fmt::format("Browser bridge poll requestId is longer than {} bytes.",
                                                         command_queue::kMaxPollRequestIdBytes)),
                                 std::nullopt};
    // A command can leave the queue only from here on. Every refusal stands above this call, so a
    // refused poll costs no command.
    auto routed = co_await route_typed_on(std::move(bridge), std::move(*typed), std::move(connection));
    routed.reply = attach_request_id(std::move(routed.reply), request_id);
    // Prepared only when a command was taken; otherwise it stays null. For "requestId" "7", both
    // replies carry "7", and this one has a null "command".
    if (routed.command) routed.withdrawn_reply = attach_request_id(command_queue::command_poll_reply(std::nullopt), request_id);
    co_return routed;
}

} // namespace tovalo::services::browser::ipc_routing
