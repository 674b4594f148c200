// The answers to the requests the host program forwards from the Chrome
// extension over the bridge socket: long poll, result and status, each
// authorized by the bridge secret. Every problem becomes an error reply.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/browser/command_queue/bridge.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tovalo::services::browser::ipc_routing {

// The typed form of an authorized request; other keys are ignored.
struct BrowserBridgeIpcRequest {
    std::string type;
    std::optional<std::string> client;
    std::optional<std::string> id;
    std::optional<nlohmann::json> result; // absent and null both mean null
};

// The longest "requestId" an unauthorized reply echoes; a longer one is left
// out, so that a client without the secret cannot have large replies made.
inline constexpr std::size_t kMaxUnauthorizedRequestIdBytes = 256;

// One reply for one request; never fails. A poll waits as the long poll does.
platform::async::Task<nlohmann::json> route_ipc_request(std::shared_ptr<command_queue::BrowserBridge> bridge,
                                                        nlohmann::json request);

// The reply to one connection's request, with the command a poll took for
// it: the bridge socket offers that to its client first, and when no client
// takes it the command goes back to the queue and `withdrawn_reply` (the
// poll's answer without a command, its "requestId" kept) is written instead.
struct RoutedIpcReply {
    nlohmann::json reply;
    std::optional<command_queue::BrowserBridgeCommand> command;
    nlohmann::json withdrawn_reply = nullptr;
};

// As route_ipc_request, for a request read from `connection`: a poll ends,
// taking nothing, once the connection closes. A poll whose "requestId" is
// longer than command_queue::kMaxPollRequestIdBytes is refused ("Browser
// bridge poll requestId is longer than 256 bytes."), the id left out.
platform::async::Task<RoutedIpcReply> route_ipc_request_on(
    std::shared_ptr<command_queue::BrowserBridge> bridge, nlohmann::json request,
    std::shared_ptr<const command_queue::PollConnection> connection);

// "bridgeSecret" is text equal, byte for byte, to the secret read anew.
bool ipc_request_authorized(const nlohmann::json& request);

// Adds "requestId" to an object reply when one is given.
nlohmann::json attach_request_id(nlohmann::json reply, const std::optional<std::string>& request_id);

Result<BrowserBridgeIpcRequest> read_ipc_request(const nlohmann::json& request);

platform::async::Task<nlohmann::json> route_typed_ipc_request(std::shared_ptr<command_queue::BrowserBridge> bridge,
                                                              BrowserBridgeIpcRequest request);

} // namespace tovalo::services::browser::ipc_routing
