// The records every layer of the remote API shares: one request, the caller's
// identity and one response.
#pragma once

#include "platform/async/held_for_work.hpp"
#include "remote_api/error.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::remote_api {

struct RpcRequest {
    std::string method;  // "<namespace>.<action>"
    std::string correlation_id;
    std::optional<std::string> idempotency_key;
    nlohmann::json params;
    // What the caller holds only while the call works (a relay's permit):
    // the Git views put it down while they wait for a repository's lane or
    // its git. None: nothing to put down.
    std::shared_ptr<platform::async::HeldForWork> held_for_work = nullptr;
};

// Passed beside the request; never stored.
struct UserContext {
    std::string user_id;
    std::string device_id;
    std::vector<std::string> permissions;
};

struct RpcResponse {
    std::string correlation_id;
    std::optional<RpcError> error;
    std::optional<nlohmann::json> result;
    bool is_final = true;

    static RpcResponse success(std::string correlation_id, nlohmann::json result);
    static RpcResponse failure(std::string correlation_id, RpcError error);

    bool operator==(const RpcResponse&) const = default;
};

// {"correlationId", "result" or null, "error" or null, "isFinal"}, in this order.
nlohmann::ordered_json to_json_value(const RpcResponse& response);
std::string to_json_text(const RpcResponse& response);
// The stored form read back: unknown keys ignored, "result"/"error" null or missing mean absent.
Result<RpcResponse> read_rpc_response(const nlohmann::json& value);
Result<RpcResponse> read_rpc_response_text(std::string_view text);

} // namespace tovalo::remote_api
