// RpcError: the error half of a remote API response. Every layer of the remote
// API and every namespace handler reports failures through these constructors,
// so code, message and data are part of the wire contract with mobile clients.
#pragma once

#include "error/app_error.hpp"

// The error carries a JSON value by value, so the full JSON type is needed here.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::remote_api {

// The message of -32603 for a request whose handling threw, or that no remote
// API was there to handle.
inline constexpr std::string_view kRequestFailedMessage = "Desktop request failed.";

struct RpcError {
    std::int32_t code = 0;
    std::string message;
    std::optional<nlohmann::json> data;

    static RpcError invalid_params(std::string message);
    // "Method not found: {text}"; the text is a method name, capped as
    // outside input is in every error text.
    static RpcError method_not_found(std::string_view text);
    static RpcError conflict(std::string message);
    // -32005 with {"retryable": true}.
    static RpcError retryable_database_error(std::string message);
    // -32006 with {"retryable": true}.
    static RpcError retryable_external_service_error(std::string message);
    static RpcError with_data(std::int32_t code, std::string message, nlohmann::json data);
    static RpcError timeline_snapshot_too_large();
    // Code by variant, the error's display text, {"userMessage": the user-facing sentence}.
    static RpcError from_app_error(AppError error);

    // "RpcError { code: .., message: \"..\", data: .. }" for logs.
    std::string debug_string() const;

    bool operator==(const RpcError&) const = default;
};

// The remote code of an application error kind.
std::int32_t rpc_code_for(ErrorKind kind);

// {"code", "message"} and "data" only when present; nested objects in ascending key order.
nlohmann::ordered_json to_json_value(const RpcError& error);
Result<RpcError> read_rpc_error(const nlohmann::json& value);

} // namespace tovalo::remote_api
