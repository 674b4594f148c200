// An approval asked for by an agent run, its id and the user's answer.
#pragma once

#include "chat/approvals/permissions.hpp"
#include "chat/presentation/approval_kind.hpp"
#include "error/app_error.hpp"

// The request keeps the agent's raw params by value.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

struct ChatApprovalBroadAccess {
    struct CommandPrefix {
        std::vector<std::string> words;
        bool operator==(const CommandPrefix&) const = default;
    };
    struct NetworkHost {
        std::string host;
        bool operator==(const NetworkHost&) const = default;
    };
    std::variant<CommandPrefix, NetworkHost> value;
    bool operator==(const ChatApprovalBroadAccess&) const = default;
};

struct ChatApprovalRequest {
    ChatApprovalRequestId request_id = ChatApprovalRequestId::integer(0); // "requestId"
    presentation::ChatTimelineApprovalKind kind = presentation::ChatTimelineApprovalKind::CommandExecution;
    std::string thread_id;
    std::string turn_id;
    std::string item_id;
    std::int64_t started_at_ms = 0;
    std::optional<std::string> approval_id;
    std::optional<std::string> environment_id;
    std::optional<std::string> reason;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::optional<std::string> network_host;
    std::optional<std::string> network_protocol;
    std::optional<std::string> grant_root;
    std::optional<permissions::ChatApprovalPermissions> permissions;
    std::vector<ChatApprovalDecision> available_decisions;
    std::optional<ChatApprovalBroadAccess> broad_access_rule; // "broadAccessRule"
    nlohmann::json params;                                     // the raw "params", kept as received

    // The id of the request's timeline row: "approval:", the request part,
    // ":" and the length-prefixed thread, turn and item ids.
    std::string block_id() const;

    // Every field; the params as JSON values, whatever their key order.
    bool operator==(const ChatApprovalRequest&) const = default;
};

} // namespace tovalo::chat::approvals::models

template <>
struct std::hash<tovalo::chat::approvals::models::ChatApprovalRequestId> {
    std::size_t operator()(const tovalo::chat::approvals::models::ChatApprovalRequestId& id) const noexcept;
};
