/*
 * Sorts one notification of a turn into an event for the handler, a change to the reader's state,
 * or the end of the turn. Notifications that only need translating go through
 * event_for_matching_notification; those that touch pending approvals, the recorded error or the
 * outcome are handled in deliver_matching_turn_notification itself. An event is handed over
 * through the client's dispatch_turn_event, and the returned outcome tells the read loop whether
 * to go on. The recorded error is kept in TurnDeliveryState between calls, because
 * completed_turn_outcome weighs it when the turn ends.
 */
#include "agents/codex/app_server/turn_events/reader/delivery.hpp"

#include "agents/codex/app_server/client.hpp"
#include "platform/async/runtime.hpp"

namespace tovalo::agents::codex::app_server::turn_events::reader::delivery {

using platform::async::Task;
using types::terminal_failures::TerminalStatusKind;
namespace notice = types::notifications;
namespace event = types::turn_requests::turn_event;

namespace {

// All four parameters are strings, so a thread id passed where a turn id belongs still compiles;
// keep the order of found pair, then wanted pair.
bool delivery_same_turn(const std::string& thread_id, const std::string& turn_id, const std::string& want_thread,
                        const std::string& want_turn) {
    return thread_id == want_thread && turn_id == want_turn;
}

} // namespace

bool request_matches(const chat::approvals::models::ChatApprovalRequest& request, const std::string& thread_id,
                     const std::string& turn_id) {
    return delivery_same_turn(request.thread_id, request.turn_id, thread_id, turn_id);
}

std::optional<CodexAppServerTurnEvent> event_for_matching_notification(const CodexAppServerNotification& notification,
                                                                       const std::string& thread_id,
                                                                       const std::string& turn_id) {
    // Works for the notification types whose turn id is always present; the goal update below has
    // an optional one and is compared by hand.
    auto ours = [&](const auto& n) { return delivery_same_turn(n.thread_id, n.turn_id, thread_id, turn_id); };
    if (auto* n = notification.get_if<notice::AgentMessageDelta>(); n && ours(*n)) {
        return CodexAppServerTurnEvent{event::AgentMessageDelta{n->item_id, n->delta}};
    }
    if (auto* n = notification.get_if<notice::CommandExecutionOutputDelta>(); n && ours(*n)) {
        return CodexAppServerTurnEvent{event::CommandExecutionOutputDelta{n->item_id, n->delta}};
    }
    if (auto* n = notification.get_if<notice::FileChangePatchUpdated>(); n && ours(*n)) {
        return CodexAppServerTurnEvent{event::FileChangePatchUpdated{n->item_id, n->changes}};
    }
    if (auto* n = notification.get_if<notice::ItemStarted>(); n && ours(*n)) {
        return CodexAppServerTurnEvent{event::ItemStarted{n->started_at_ms, n->item}};
    }
    if (auto* n = notification.get_if<notice::ItemCompleted>(); n && ours(*n)) {
        return CodexAppServerTurnEvent{event::ItemCompleted{n->completed_at_ms, n->item}};
    }
    if (auto* n = notification.get_if<notice::TokenUsageUpdated>(); n && ours(*n)) {
        return CodexAppServerTurnEvent{event::TokenUsageUpdated{n->token_usage}};
    }
    // A goal update without a turn id belongs to no turn and gives no event. The event carries no
    // data, so the handler learns only that the goal changed.
    if (auto* n = notification.get_if<notice::ThreadGoalUpdated>();
        n && n->turn_id && delivery_same_turn(n->thread_id, *n->turn_id, thread_id, turn_id)) {
        return CodexAppServerTurnEvent{event::GoalUpdated{}};
    }
    return std::nullopt;
}

std::expected<void, CodexAppServerTurnFailure> completed_turn_outcome(
    const std::optional<CodexAppServerTurnTerminalStatus>& status, std::optional<CodexAppServerTurnError> error,
    std::optional<CodexAppServerTurnError> recorded) {
    const auto failed = CodexAppServerTurnTerminalStatus::from_status_name("failed");
    // A missing status counts as completed, so the Interrupted case below may dereference `status`
    // without a check.
    const TerminalStatusKind kind = status ? status->kind : TerminalStatusKind::Completed;
    switch (kind) {
    case TerminalStatusKind::Failed:
        // The notification's own error wins and the recorded one fills in when it is absent. With
        // neither, the failure is still "failed", just without an error.
        return std::unexpected(CodexAppServerTurnFailure::terminal(failed, error ? std::move(error) : std::move(recorded)));
    case TerminalStatusKind::Interrupted:
        // An interruption keeps its own status only when no final error was recorded before it.
        // With one recorded, say E, and no error in the notification, the turn is reported as
        // "failed" with E instead of as interrupted.
        if (!recorded) return std::unexpected(CodexAppServerTurnFailure::terminal(*status, std::move(error)));
        return std::unexpected(CodexAppServerTurnFailure::terminal(failed, error ? std::move(error) : std::move(recorded)));
    case TerminalStatusKind::Completed:
    case TerminalStatusKind::Other:
        // The notification's own error does not fail a turn that completed.
        if (!recorded) return {};
        // A final error recorded earlier outweighs a completed or unfamiliar status: the turn
        // fails with that error, and the notification's own error is dropped.
        return std::unexpected(CodexAppServerTurnFailure::terminal(failed, std::move(recorded)));
    }
    return {};
}

std::vector<CodexAppServerTurnEvent> take_expired_approval_events(PendingTurnApprovals& pending) {
    PendingTurnApprovals taken;
    // The caller's map is empty from here on, so a second call yields no events and no approval is
    // expired twice.
    taken.swap(pending);
    std::vector<CodexAppServerTurnEvent> events;
    events.reserve(taken.size());
    for (auto& [id, request] : taken) {
        // The empty decision marks an approval that nobody answered. The order follows the
        // unordered map, not the order in which the approvals were asked.
        events.push_back(CodexAppServerTurnEvent{event::ApprovalResolved{std::move(request), std::nullopt}});
    }
    return events;
}

Task<TurnDeliveryOutcome> deliver_matching_turn_notification(CodexAppServerClient& client,
                                                             CodexAppServerTurnEventHandler& handler,
                                                             const CodexAppServerNotification& notification,
                                                             TurnDeliveryState& state) {
    std::optional<CodexAppServerTurnEvent> to_dispatch = event_for_matching_notification(notification, state.thread_id,
                                                                                         state.turn_id);
    if (to_dispatch) {
        // The text is added before the dispatch is awaited and copied rather than moved, since the
        // event still has to carry the delta to the handler.
        if (auto* delta = to_dispatch->get_if<event::AgentMessageDelta>()) state.agent_text += delta->delta;
    } else if (auto* done = notification.get_if<notice::TurnCompleted>();
               done && delivery_same_turn(done->thread_id, done->turn_id, state.thread_id, state.turn_id)) {
        // Taking the error out of the state means it is judged for one end of the turn only. The
        // end makes no event; the handler is not called for it.
        auto recorded = std::exchange(state.recorded_error, std::nullopt);
        auto ended = completed_turn_outcome(done->status, done->error, std::move(recorded));
        if (ended) co_return outcome::Completed{};
        co_return outcome::Failed{std::move(ended).error()};
    } else if (auto* asked = notification.get_if<notice::ApprovalRequested>();
               asked && request_matches(asked->request, state.thread_id, state.turn_id)) {
        // Stored before the handler sees the request, so the entry is in place while the dispatch
        // is awaited. A repeated request id replaces the earlier entry and so expires only once.
        state.pending_approvals.insert_or_assign(asked->request.request_id, asked->request);
        to_dispatch = CodexAppServerTurnEvent{event::ApprovalRequested{asked->request}};
    } else if (auto* resolved = notification.get_if<notice::ApprovalResolved>();
               resolved && request_matches(resolved->request, state.thread_id, state.turn_id)) {
        // An id that is not pending erases nothing, and the handler still gets the resolved event.
        state.pending_approvals.erase(resolved->request.request_id);
        to_dispatch = CodexAppServerTurnEvent{event::ApprovalResolved{resolved->request, resolved->decision}};
    } else if (auto* reported = notification.get_if<notice::ErrorReported>();
               reported && !reported->will_retry &&
               delivery_same_turn(reported->thread_id, reported->turn_id, state.thread_id, state.turn_id)) {
        // A later final error replaces an earlier one. An error that will be retried does not
        // enter this branch and ends as Continue below.
        state.recorded_error = reported->error;
        co_return outcome::ErrorRecorded{};
    }
    if (!to_dispatch) co_return outcome::Continue{};
    auto handled = co_await client.dispatch_turn_event(handler, std::move(*to_dispatch), state.thread_id, state.turn_id);
    // dispatch_turn_event has already forgotten the route when it returns an error, so the caller
    // need not do it again.
    if (!handled) co_return outcome::HandlerError{std::move(handled).error()};
    co_return outcome::Continue{};
}

} // namespace tovalo::agents::codex::app_server::turn_events::reader::delivery
