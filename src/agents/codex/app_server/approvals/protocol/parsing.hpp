// Recognises the app-server's approval requests and reads them into the
// shared approval model. Pure: writes, logs and keeps nothing.
#pragma once

#include "chat/approvals/models.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovalo::agents::codex::app_server::approvals::protocol::parsing {

using chat::approvals::models::ChatApprovalRequest;

struct NoApprovalRequest {
    bool operator==(const NoApprovalRequest&) const = default;
};
// Answered with error -32602 and this text when the message has an id.
struct MalformedApprovalRequest {
    std::string error;
    bool operator==(const MalformedApprovalRequest&) const = default;
};
using ApprovalRequestParse = std::variant<NoApprovalRequest, MalformedApprovalRequest, ChatApprovalRequest>;

// Stops at the first failing field, in the order the request is read.
ApprovalRequestParse parse_approval_request(const nlohmann::json& message);

// The field readers; each takes the "params" object.
template <class T>
using FieldResult = std::expected<T, std::string>;
FieldResult<std::string> required_non_empty_string(const nlohmann::json& params, const char* key);
FieldResult<std::optional<std::string>> optional_string(const nlohmann::json& params, const char* key);
FieldResult<std::optional<std::string>> optional_nested_string(const nlohmann::json& params, const char* inner_key);
// Missing or null: the wall clock now, in epoch milliseconds.
FieldResult<std::int64_t> approval_started_at_ms(const nlohmann::json& params);
FieldResult<chat::approvals::permissions::ChatApprovalPermissions> permission_profile(const nlohmann::json& value,
                                                                                      std::string_view key);

} // namespace tovalo::agents::codex::app_server::approvals::protocol::parsing
