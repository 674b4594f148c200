// One answer to one approval request, and the answers the desktop chooses on
// its own.
#pragma once

#include "chat/approvals/models.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace tovalo::agents::codex::app_server {

// The request it answers, where it arose and the decision.
struct CodexAppServerApprovalResolution {
    chat::approvals::models::ChatApprovalRequestId request_id;
    std::string thread_id;
    std::string turn_id;
    std::string item_id;
    chat::approvals::models::ChatApprovalDecision decision = chat::approvals::models::ChatApprovalDecision::Decline;
    bool operator==(const CodexAppServerApprovalResolution&) const = default;
};

} // namespace tovalo::agents::codex::app_server

namespace tovalo::agents::codex::app_server::approvals::resolution {

// The rule shown with a command request; none for the other kinds.
std::optional<chat::approvals::models::ChatApprovalBroadAccess> codex_broad_access(
    chat::presentation::ChatTimelineApprovalKind kind, const nlohmann::json& params);

// For a turn that accepts its approvals automatically: acceptForSession, else
// accept. Never acceptBroadly, which would install a lasting rule nobody
// approved; none when neither is offered.
std::optional<CodexAppServerApprovalResolution> automatic_acceptance_resolution(
    const chat::approvals::models::ChatApprovalRequest& request);

} // namespace tovalo::agents::codex::app_server::approvals::resolution
