// Answers to the app-server's approval requests.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace tovalo::agents::codex::app_server::approvals::protocol::responses {

// The decline sent for an approval request that no approval router sees: an
// approval is then refused, never left unanswered. Nothing when the message
// is not one of the three approval requests or has no "id".
std::optional<nlohmann::json> fail_closed_approval_response(const nlohmann::json& message);

} // namespace tovalo::agents::codex::app_server::approvals::protocol::responses
