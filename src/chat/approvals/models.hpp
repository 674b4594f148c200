// An approval asked for by an agent run, its id and the user's answer.
#pragma once

#include "chat/approvals/request_id.hpp"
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

// What the approval broadcast of an app-server client carries: a request to
// show, or the end of one (no decision when the app-server resolved it itself).
struct ChatApprovalEvent {
    struct Requested {
        ChatApprovalRequest request;
        bool operator==(const Requested&) const = default;
    };
    struct Resolved {
        ChatApprovalRequest request;
        std::optional<ChatApprovalDecision> decision;
        bool operator==(const Resolved&) const = default;
    };
    std::variant<Requested, Resolved> value;
    bool operator==(const ChatApprovalEvent&) const = default;
};

} // namespace tovalo::chat::approvals::models
