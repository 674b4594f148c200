// Delivery of one routed notification to the reader of a turn: whether it is
// the turn's, the event it makes, the turn's pending approvals and recorded
// error, the agent's text, and the end of the turn.
#pragma once

#include "agents/codex/app_server/turn_events/reader/reader.hpp"
#include "agents/codex/app_server/types/notifications.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}

namespace tovalo::agents::codex::app_server::turn_events::reader::delivery {

using types::notifications::CodexAppServerNotification;
using types::terminal_failures::CodexAppServerTurnError;
using types::terminal_failures::CodexAppServerTurnTerminalStatus;

// What the reader owns and lends to each delivery.
struct TurnDeliveryState {
    std::string thread_id;
    std::string turn_id;
    PendingTurnApprovals pending_approvals;
    // The error of the last error notification of the turn that will not be retried.
    std::optional<CodexAppServerTurnError> recorded_error;
    // Every delivered agent message delta, in arrival order.
    std::string agent_text;
};

namespace outcome {
struct Continue {};
// A final error was recorded; the turn's end should follow soon.
struct ErrorRecorded {};
struct Completed {};
struct Failed {
    CodexAppServerTurnFailure failure;
};
// The handler failed; the turn's route has been forgotten.
struct HandlerError {
    AppError error;
};
} // namespace outcome

using TurnDeliveryOutcome =
    std::variant<outcome::Continue, outcome::ErrorRecorded, outcome::Completed, outcome::Failed, outcome::HandlerError>;

// Exact text equality of both ids.
bool request_matches(const chat::approvals::models::ChatApprovalRequest& request, const std::string& thread_id,
                     const std::string& turn_id);

// The event of an item, delta, usage or goal notification of exactly this
// turn; none for anything else (another turn's, a child thread's, the turn's
// end, errors, approvals).
std::optional<CodexAppServerTurnEvent> event_for_matching_notification(const CodexAppServerNotification& notification,
                                                                       const std::string& thread_id,
                                                                       const std::string& turn_id);

// How "turn/completed" ends the turn, given its status and error and the
// reader's recorded error: success, or the terminal failure.
std::expected<void, CodexAppServerTurnFailure> completed_turn_outcome(
    const std::optional<CodexAppServerTurnTerminalStatus>& status, std::optional<CodexAppServerTurnError> error,
    std::optional<CodexAppServerTurnError> recorded);

// The pending approvals, emptied, as resolved events without decision; the
// whole list is built before any is handed over.
std::vector<CodexAppServerTurnEvent> take_expired_approval_events(PendingTurnApprovals& pending);

platform::async::Task<TurnDeliveryOutcome> deliver_matching_turn_notification(
    CodexAppServerClient& client, CodexAppServerTurnEventHandler& handler,
    const CodexAppServerNotification& notification, TurnDeliveryState& state);

} // namespace tovalo::agents::codex::app_server::turn_events::reader::delivery
