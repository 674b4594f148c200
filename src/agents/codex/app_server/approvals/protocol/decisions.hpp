// Which decisions an approval request offers, and the structured broad
// decision a command request may carry.
#pragma once

#include "chat/approvals/models.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::app_server::approvals::protocol::decisions {

using chat::approvals::models::ChatApprovalBroadAccess;
using chat::approvals::models::ChatApprovalDecision;
using chat::presentation::ChatTimelineApprovalKind;

// In order, without repeats; an error text when the command request's
// "availableDecisions" cannot be used.
std::expected<std::vector<ChatApprovalDecision>, std::string> parse_available_decisions(
    const nlohmann::json& params, ChatTimelineApprovalKind kind);
std::vector<ChatApprovalDecision> default_command_decisions(const nlohmann::json& params);
// From "proposedExecpolicyAmendment", else "proposedNetworkPolicyAmendments".
std::optional<nlohmann::json> derived_structured_command_decision(const nlohmann::json& params);
std::optional<ChatApprovalBroadAccess> broad_access_from_structured_decision(const nlohmann::json& value);
// The value sent back when the user accepts broadly.
std::optional<nlohmann::json> broad_command_decision(const nlohmann::json& params);

} // namespace tovalo::agents::codex::app_server::approvals::protocol::decisions
