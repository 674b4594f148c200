// The compatibility preflight's records: what the desktop posts before it
// registers and what the server answers.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::device_link_client::core::protocol::compatibility {

struct ClientCompatibilityDescriptor {
    std::string app_version;
    std::string platform = "linux";
    std::string relay_protocol_version = "1.7";
};

struct CompatibilityCheckRequest {
    ClientCompatibilityDescriptor desktop;
};

struct ClientCompatibilityResult {
    std::string app_version;
    bool known_version = false;
    bool protocol_supported = false;
    bool operator==(const ClientCompatibilityResult&) const = default;
};

struct CompatibilityCheckResponse {
    bool compatible = false;
    std::string decision;
    std::string message;
    std::string policy_version;
    std::optional<std::string> required_relay_protocol_version;
    std::optional<ClientCompatibilityResult> desktop;
    bool operator==(const CompatibilityCheckResponse&) const = default;
};

// Compact, members in declared order.
std::string write_request(const CompatibilityCheckRequest& request);

// Objects only (the server sends no other form); unknown members ignored, a
// repeated one "duplicate field `x`", a missing one "missing field `x`".
Result<CompatibilityCheckResponse> read_response(const nlohmann::json& value);
Result<CompatibilityCheckResponse> read_response_text(std::string_view text);

} // namespace tovalo::services::device_link_client::core::protocol::compatibility

namespace tovalo::services::device_link_client::core::protocol::compatibility {

// The preflight against "{server_url}/public/compatibility/check" (no
// authorization, "X-Client-Type": "desktop", the whole exchange within
// `limit`). Only an explicit incompatible verdict fails, with
// COMPATIBILITY_ERROR; an unreachable or misbehaving endpoint is logged and
// passes.
platform::async::Task<Result<void>> check_desktop_compatibility(std::string server_url,
                                                                std::chrono::milliseconds limit);

// The verdict on a readable answer for `current_version`: none when it lets
// the desktop connect (logged), else the compatibility error.
std::optional<AppError> verdict(const CompatibilityCheckResponse& response, std::string_view current_version);

} // namespace tovalo::services::device_link_client::core::protocol::compatibility
