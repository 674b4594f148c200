// The id of an approval request and the user's decision: small values that
// the app-server client seam and the resolution route carry.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace tovalo::chat::approvals::models {

// The id of the agent's server request, a text or an integer exactly as the
// agent sent it; the variant is part of the identity (7 and "7" differ).
class ChatApprovalRequestId {
public:
    static ChatApprovalRequestId text(std::string value) { return ChatApprovalRequestId(std::move(value)); }
    static ChatApprovalRequestId integer(std::int64_t value) { return ChatApprovalRequestId(value); }

    // The "id" of a server request or the "requestId" of a resolved notice:
    // fails with "request id must be a signed 64-bit integer" or "request id
    // must be a string or integer".
    static std::expected<ChatApprovalRequestId, std::string> from_json_value(const nlohmann::json& value);

    bool is_text() const { return std::holds_alternative<std::string>(value_); }
    const std::string* as_text() const { return std::get_if<std::string>(&value_); }
    const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&value_); }

    // The text unchanged, or the decimal number.
    std::string to_string() const;
    // A plain JSON string or integer.
    nlohmann::json to_json() const;

    bool operator==(const ChatApprovalRequestId&) const = default;

private:
    explicit ChatApprovalRequestId(std::string value) : value_(std::move(value)) {}
    explicit ChatApprovalRequestId(std::int64_t value) : value_(value) {}
    std::variant<std::string, std::int64_t> value_;
};

// The untagged argument form: a JSON string, else an in-range JSON integer;
// anything else fails with "data did not match any variant of untagged enum
// ChatApprovalRequestId".
Result<ChatApprovalRequestId> read_request_id(const nlohmann::json& value);

enum class ChatApprovalDecision { Accept, AcceptForSession, AcceptBroadly, Decline, Cancel };

std::string_view wire_name(ChatApprovalDecision decision);
// The wire name, or an object with the wire name as its one member holding null.
Result<ChatApprovalDecision> read_decision(const nlohmann::json& value);

} // namespace tovalo::chat::approvals::models

template <>
struct std::hash<tovalo::chat::approvals::models::ChatApprovalRequestId> {
    std::size_t operator()(const tovalo::chat::approvals::models::ChatApprovalRequestId& id) const noexcept;
};
