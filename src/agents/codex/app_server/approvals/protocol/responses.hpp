// Answers to the app-server's approval requests. Builds values only; writing
// them is the router's work.
#pragma once

#include "agents/codex/app_server/approvals/resolution.hpp"
#include "chat/approvals/models.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>

namespace tovalo::agents::codex::app_server::approvals::protocol::responses {

using chat::approvals::models::ChatApprovalDecision;
using chat::approvals::models::ChatApprovalRequest;

// The answer for a decision the request offers, or the error text.
std::expected<nlohmann::json, std::string> approval_response(const ChatApprovalRequest& request,
                                                             ChatApprovalDecision decision);
// The desktop's own refusal; the offered decisions are not consulted.
nlohmann::json decline_approval_response(const ChatApprovalRequest& request);
// The resolution names the request's thread, turn and item and an offered decision.
std::expected<void, std::string> validate_approval_resolution(const ChatApprovalRequest& request,
                                                              const CodexAppServerApprovalResolution& resolution);

// The decline sent for an approval request that no approval router sees: an
// approval is then refused, never left unanswered. Nothing when the message
// is not one of the three approval requests or has no "id".
std::optional<nlohmann::json> fail_closed_approval_response(const nlohmann::json& message);

} // namespace tovalo::agents::codex::app_server::approvals::protocol::responses
