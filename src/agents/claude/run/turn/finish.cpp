// The ending of a Claude turn: the host is stopped before anything is
// settled, so no event can change the turn meanwhile; then the joined
// messages, the live rows and the run's own message are checked against the
// saved history, the terminal run event goes out, and joined messages Claude
// did not confirm go back to the outbox queue.
#include "agents/claude/history/reconcile.hpp"
#include "agents/claude/history/settlement.hpp"
#include "agents/claude/run/registry.hpp"
#include "agents/claude/run/turn/ending.hpp"
#include "agents/claude/run/turn/turn.hpp"
#include "agents/claude/run/turn/views.hpp"
#include "chat/outbox/service/scope/outbox_scope.hpp"
#include "chat/runs/stream_events/stream_events.hpp"
#include "chat/send/live/live_events/live_run_events.hpp"
#include "chat/send/operation_persistence.hpp"
#include "db_utils/error_log_writer.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace tovalo::agents::claude::run::turn {

namespace {

constexpr std::string_view kJoinedLogTarget = "app::agents::claude::run::turn::joined";
constexpr std::string_view kEndingLogTarget = "app::agents::claude::run::turn::ending";
constexpr std::string_view kFailedRunContext = "claude_run";

// Checks each joined operation against the saved history; the ones the
// history does not have are answered for the return to the queue.
platform::async::Task<std::vector<runtime::storage::ClaudeOperation>> finish_settle_joined(Turn& turn) {
    // Only operations whose absence from the history is established end up here; finish holds the
    // list until the run's own message has been dealt with.
    std::vector<runtime::storage::ClaudeOperation> unconfirmed;
    for (auto& operation : turn.proof.messages.take_joined()) {
        auto reconciled = co_await history::reconcile_operation(turn.request.app, turn.request.session_id,
                                                                operation.operation_id, turn.native_session_id,
                                                                turn.host_options);
        // An error means the history could not be read, so nothing is known about delivery. The
        // operation is neither shown nor put in the returned list, because sending it back to the
        // queue could deliver it twice.
        if (!reconciled) {
            LOG_WARN(kJoinedLogTarget, "Could not settle the Claude message '{}' for session '{}': {}",
                     operation.operation_id, turn.request.session_id, reconciled.error());
            continue;
        }
        // A successful read without a result is the one case that counts as undelivered. Of three
        // joined messages, one with a read error, one without a result and one found, just the
        // second is returned.
        if (!*reconciled) {
            unconfirmed.push_back(std::move(operation));
            continue;
        }
        // Copied before the operation is moved into the delivery entry, because the warning below
        // still needs the id.
        const std::string operation_id = operation.operation_id;
        auto shown = co_await turn.show_delivered(
            delivery::Waiting{std::move(operation), std::nullopt, true, delivery::WaitingState::Seen});
        // A failed display is only logged: the message is delivered all the same, and returning it
        // to the queue would send it again.
        if (!shown) {
            LOG_WARN(kJoinedLogTarget, "Could not show the delivered Claude message '{}': {}", operation_id,
                     shown.error().to_string());
        }
    }
    co_return unconfirmed;
}

// The run's own message decides the result: delivered when the saved history
// has it, whatever the loop's failure or abort (they show in the event).
platform::async::Task<chat::send::ChatSendOutcome> finish_settle_delivery(Turn& turn) {
    auto reconciled = co_await history::reconcile_operation(turn.request.app, turn.request.session_id,
                                                            turn.operation.operation_id, turn.native_session_id,
                                                            turn.host_options);
    // Everything below relies on the history having answered, so an unreadable history ends here
    // as uncertain.
    if (!reconciled) co_return std::unexpected(uncertain(reconciled.error()));
    if (turn.failure) {
        LOG_WARN(kEndingLogTarget, "Claude run '{}' for session '{}' failed: {}", turn.request.run_id,
                 turn.request.session_id, *turn.failure);
        nlohmann::json metadata{{"appSessionId", turn.request.session_id},
                                {"runId", turn.request.run_id},
                                {"operationId", turn.request.operation_id}};
        platform::async::spawn(platform::async::Runtime::or_global(turn.host_options.runtime),
                               db_utils::log_error_to_db(
                                   AppError::external_service_error("Claude run failed: " + *turn.failure),
                                   std::string(kFailedRunContext), std::move(metadata)));
    }
    // Sent before the check below, so clients learn that the run ended even when its message turns
    // out unconfirmed.
    if (turn.request.app) {
        chat::runs::stream_events::emit_chat_stream_event(
            *turn.request.app,
            ending::terminal_event(turn.request, turn.operation, turn.aborted, turn.failure, turn.now_ms()));
    }
    if (!*reconciled) co_return std::unexpected(uncertain(std::string(kNotConfirmedInSavedHistory)));
    co_return std::move(**reconciled);
}

// Each operation is first recorded as canceled, then announced as aborted, then requeued. One that
// cannot be recorded skips the other two steps, and a failure with one operation leaves the rest
// to be handled.
platform::async::Task<void> finish_return_to_queue(Turn& turn, std::vector<runtime::storage::ClaudeOperation> operations) {
    namespace run_events = chat::send::live::live_events::live_run_events;
    for (const auto& operation : operations) {
        const std::int64_t now = turn.now_ms();
        chat::contracts::ChatSendResult canceled;
        canceled.status = chat::contracts::ChatSendStatus::Canceled;
        canceled.operation_id = operation.operation_id;
        canceled.run_id = turn.request.run_id;
        canceled.thread_id = turn.native_session_id;
        // A joined message belongs to the run's turn, so its canceled result carries the message
        // id of the run's own operation, not its own.
        canceled.turn_id = turn.operation.native_message_id;
        canceled.completed_at = now;
        auto recorded = co_await chat::send::operation_persistence::persist_completed_operation_if_needed(
            turn.request.settings, turn.request.session_id, operation.operation_id, std::move(canceled), now);
        if (!recorded) {
            LOG_WARN(kJoinedLogTarget, "Could not save the undelivered Claude message '{}' for session '{}': {}",
                     operation.operation_id, turn.request.session_id, recorded.error());
            continue;
        }
        if (turn.request.app) {
            chat::runs::stream_events::emit_chat_stream_event(
                *turn.request.app, run_events::aborted_run_event_payload(turn.request.session_id, std::nullopt,
                                                                         operation.operation_id, turn.request.run_id,
                                                                         turn.now_ms()));
        }
        std::vector<std::string> one{operation.operation_id};
        auto requeued = co_await chat::outbox::service::scope::requeue_uncommitted_steer_operations(
            turn.request.app, turn.request.session_id, std::move(one));
        if (!requeued) {
            LOG_WARN(kJoinedLogTarget, "Could not return the Claude message '{}' to the queue for session '{}': {}",
                     operation.operation_id, turn.request.session_id, requeued.error().to_string());
        }
    }
}

} // namespace

// The order carries the result: show what is held back, stop the tools and the host, then compare
// with the saved history. Reading the history while the host could still write to it would make a
// missing message prove nothing.
platform::async::Task<chat::send::ChatSendOutcome> finish(std::unique_ptr<Turn> turn) {
    // The last state of every view is shown, whatever ended the turn.
    if (auto held = co_await turn->publish_held(true); !held) {
        LOG_WARN(kEndingLogTarget, "Could not show the last live rows of Claude run '{}' for session '{}': {}",
                 turn->request.run_id, turn->request.session_id, held.error().to_string());
    }
    co_await turn->tools.stop_all();
    auto stopped_host = co_await turn->host->shutdown();
    // Runs before the shutdown result is examined, so pending permissions are closed even when the
    // host did not stop.
    co_await turn->permissions.close(turn->request.app, turn->request.session_id, turn->request.run_id);
    // A turn that was not aborted but has a failure text, such as a host disconnect, counts as
    // stopped too.
    const bool stopped = turn->aborted || turn->failure.has_value();
    if (!stopped_host) {
        // The host may still act: nothing is settled, nothing is announced.
        views::stop_open_subagents(turn->request, turn->subagents, stopped);
        // The joined messages stay out of the queue as well: a host that may still take one up
        // must not compete with a second copy of it.
        co_return std::unexpected(uncertain(stopped_host.error().to_string()));
    }
    // Comes before settle_run, because showing a delivered joined message can add live rows that
    // the settlement then has to check too.
    auto unconfirmed = co_await finish_settle_joined(*turn);
    if (turn->request.app) {
        co_await history::settlement::settle_run(turn->request.app, turn->request.session_id, turn->request.run_id,
                                                 history::settlement::SettleOptions{turn->timings.settle_limit,
                                                                                    turn->host_options});
    }
    views::stop_open_subagents(turn->request, turn->subagents, stopped);
    auto outcome = co_await finish_settle_delivery(*turn);
    // Runs whatever the outcome of the run's own message: an uncertain result there does not keep
    // the joined ones from the queue.
    co_await finish_return_to_queue(*turn, std::move(unconfirmed));
    co_return outcome;
}

} // namespace tovalo::agents::claude::run::turn
