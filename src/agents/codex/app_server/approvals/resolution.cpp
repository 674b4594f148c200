/*
 * Picks the parts of an approval that need no user: the broad rule to show beside a command
 * request, and the resolution for a turn that accepts by itself, copied from the request's own
 * ids.
 */
#include "agents/codex/app_server/approvals/resolution.hpp"

#include "agents/codex/app_server/approvals/protocol/decisions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tovalo::agents::codex::app_server::approvals::resolution {

using chat::approvals::models::ChatApprovalDecision;

std::optional<chat::approvals::models::ChatApprovalBroadAccess> codex_broad_access(
    chat::presentation::ChatTimelineApprovalKind kind, const nlohmann::json& params) {
    if (kind != chat::presentation::ChatTimelineApprovalKind::CommandExecution) return std::nullopt;
    auto decision = protocol::decisions::broad_command_decision(params);
    if (!decision) return std::nullopt;
    return protocol::decisions::broad_access_from_structured_decision(*decision);
}

// The order of the loop decides, not the order of the offered list: {Accept, AcceptForSession}
// gives AcceptForSession, {Decline, Accept} gives Accept. An empty list gives nothing, so the
// caller must handle that case.
std::optional<CodexAppServerApprovalResolution> automatic_acceptance_resolution(
    const chat::approvals::models::ChatApprovalRequest& request) {
    const auto& offered = request.available_decisions;
    for (ChatApprovalDecision preferred : {ChatApprovalDecision::AcceptForSession, ChatApprovalDecision::Accept}) {
        if (std::find(offered.begin(), offered.end(), preferred) != offered.end()) {
            return CodexAppServerApprovalResolution{request.request_id, request.thread_id, request.turn_id,
                                                    request.item_id, preferred};
        }
    }
    return std::nullopt;
}

} // namespace tovalo::agents::codex::app_server::approvals::resolution
