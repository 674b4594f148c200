/*
 * Keeps one watched thread followed by running subscriptions one after another until stop is
 * signalled, and holds the rules that turn notifications into a settled turn. The task loop
 * obtains a source, runs a subscription to its end, pauses and starts again. The settlement
 * functions keep no state: their caller owns the optional pending failure and passes it to each
 * reconcile call. A failure is then consumed by its real completion or turned into a synthesized
 * one; both carry the status Failed, so the outcome and payload functions treat them alike.
 */
#include "agents/codex/turns/watched_threads/follower.hpp"

#include "agents/codex/turns/observations/stop_race.hpp"
#include "chat/entrypoints/handlers/timeline/timeline.hpp"
#include "chat/send/live/live_events/live_run_events.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <array>

namespace tovalo::agents::codex::turns::watched_threads::follower {

namespace {

using app_server::types::notifications::ErrorReported;
using app_server::types::notifications::TurnCompleted;
using app_server::types::terminal_failures::CodexAppServerTurnTerminalStatus;
using app_server::types::terminal_failures::TerminalStatusKind;

} // namespace

platform::async::Task<bool> wait_before_resubscribe(observations::stop_race::StopSignal& stop) {
    platform::async::ReceiverSource<bool> stop_source(stop.changes());
    const std::array<platform::async::SelectSource*, 1> sources{&stop_source};
    const auto picked = co_await platform::async::select(
        sources, std::chrono::duration_cast<platform::async::Duration>(kResubscribeDelay));
    // An empty pick means the delay ran out with no change of the stop value, so the caller goes
    // on to subscribe again.
    if (!picked) co_return false;
    // A change ends the wait early but is not itself a stop: a changed value of false returns
    // false.
    co_return observations::stop_race::detail::stop_change(stop_source.take()).stop;
}

platform::async::Task<void> follow_watched_codex_thread(std::shared_ptr<platform::shell::AppHandle> app,
                                                        std::string app_session_id, std::string thread_id,
                                                        std::optional<approval_observer::WatchedThreadSource> initial_source,
                                                        platform::async::WatchReceiver<bool> stop_receiver) {
    // The current value, for a stop sent before the signal's forwarder saw it.
    auto stop_value = stop_receiver.clone();
    observations::stop_race::StopSignal stop(std::move(stop_receiver));
    // Loaded once before the loop, so every subscription of this task gets a copy of the same
    // directory.
    const auto project_directory =
        co_await chat::entrypoints::handlers::timeline::load_chat_project_directory(app, app_session_id);
    for (;;) {
        // Tested at the top of each round, which also catches a stop that arrived while the
        // project directory was loading.
        if (stop_value.borrow() || stop.stopped()) co_return;
        // The exchange empties initial_source, so it serves the first round only. A plain move
        // would leave the optional engaged, and later rounds would reuse a moved-from source
        // instead of preparing a new one.
        std::optional<approval_observer::WatchedThreadSource> source = std::exchange(initial_source, std::nullopt);
        if (!source) {
            auto prepared = co_await approval_observer::prepare_watched_thread_source(app, app_session_id, thread_id);
            if (!prepared) {
                LOG_WARN(kFollowerLogTarget, "Could not reauthorize watched Codex thread '{}' for session '{}': {}",
                         thread_id, app_session_id, prepared.error().to_string());
                // A failed preparation does not end the task; it is retried after each delay,
                // without a limit, until stop.
                if (co_await wait_before_resubscribe(stop)) co_return;
                continue;
            }
            source.emplace(std::move(*prepared));
        }
        // The source is used up by this subscription, while the directory and both ids are copied
        // because the next round needs them again.
        const bool stopped = co_await subscription::follow_watched_thread_subscription(
            app, app_session_id, thread_id, project_directory, std::move(*source), stop);
        if (stopped) co_return;
        if (co_await wait_before_resubscribe(stop)) co_return;
    }
}

// For example, an error for a turn at 100 s is stored with the deadline 105 s; a second one at 103
// s replaces the error but keeps 105 s; a completion at 104 s comes back as Failed and clears
// pending.
CodexAppServerNotification reconcile_watched_failure_settlement(std::string_view thread_id,
                                                                CodexAppServerNotification notification,
                                                                std::optional<WatchedFailureSettlement>& pending,
                                                                timeline::live_timeline::LiveMonoTime now) {
    if (auto* completed = std::get_if<TurnCompleted>(&notification.value)) {
        // A completion of another thread or turn passes through unchanged and leaves the pending
        // failure waiting.
        if (completed->thread_id != thread_id || !pending || pending->turn_id != completed->turn_id) {
            return notification;
        }
        auto failure = std::move(*pending);
        pending.reset();
        // Overwrites whatever status the completion had, so a turn that reported a final error
        // cannot end as completed.
        completed->status = CodexAppServerTurnTerminalStatus{TerminalStatusKind::Failed, {}};
        // The completion's own error wins over the one that was pending.
        if (!completed->error) completed->error = std::move(failure.error);
        return notification;
    }
    if (const auto* error = std::get_if<ErrorReported>(&notification.value)) {
        if (error->thread_id != thread_id || error->will_retry) return notification;
        if (pending && pending->turn_id == error->turn_id) {
            // The deadline of the first report holds.
            pending->error = error->error;
        } else {
            // Only one failure is held: a report for another turn takes the place of the earlier
            // one and gets its own deadline.
            pending = WatchedFailureSettlement{error->turn_id, error->error, now + kWatchedFailureSettlementDelay};
        }
    }
    return notification;
}

// Leaves pending untouched, so the caller has to clear it, or the same failure would be settled
// twice.
CodexAppServerNotification synthesized_failed_completion(std::string_view thread_id,
                                                         const WatchedFailureSettlement& pending) {
    return CodexAppServerNotification{TurnCompleted{std::string(thread_id), pending.turn_id,
                                                    CodexAppServerTurnTerminalStatus{TerminalStatusKind::Failed, {}},
                                                    pending.error}};
}

std::optional<WatchedThreadTerminalOutcome> watched_thread_terminal_outcome(
    const CodexAppServerNotification& notification) {
    const auto* completed = notification.get_if<TurnCompleted>();
    if (!completed) return std::nullopt;
    WatchedThreadTerminalOutcome outcome;
    outcome.turn_id = completed->turn_id;
    // A completion without a status counts as Other, which matches neither branch below and so
    // keeps the default kind, Completed.
    const auto kind = completed->status ? completed->status->kind : TerminalStatusKind::Other;
    if (kind == TerminalStatusKind::Failed) {
        outcome.kind = WatchedThreadTerminalOutcome::Kind::Failed;
        // The status can be dereferenced here because kind is Failed only when a status was
        // present.
        outcome.failure = CodexAppServerTurnFailure::terminal(*completed->status, completed->error);
    } else if (kind == TerminalStatusKind::Interrupted) {
        outcome.kind = WatchedThreadTerminalOutcome::Kind::Interrupted;
    }
    return outcome;
}

nlohmann::json watched_thread_terminal_payload(std::string_view app_session_id, std::string_view thread_id,
                                               std::string_view turn_id, const WatchedThreadTerminalOutcome& outcome,
                                               std::int64_t timestamp_ms) {
    namespace run_events = chat::send::live::live_events::live_run_events;
    switch (outcome.kind) {
    case WatchedThreadTerminalOutcome::Kind::Completed:
        return run_events::completed_run_event_payload(app_session_id, thread_id, thread_id, turn_id, std::nullopt,
                                                       timestamp_ms);
    case WatchedThreadTerminalOutcome::Kind::Interrupted:
        return run_events::aborted_run_event_payload(app_session_id, thread_id, std::nullopt, thread_id, timestamp_ms);
    case WatchedThreadTerminalOutcome::Kind::Failed: {
        // A Failed outcome without its failure still gets a payload, built from a bare Failed
        // status with no error.
        const auto failure = outcome.failure.value_or(CodexAppServerTurnFailure::terminal(
            CodexAppServerTurnTerminalStatus{TerminalStatusKind::Failed, {}}, std::nullopt));
        std::optional<std::string_view> info;
        // info is only a view, so failure is kept as a named local that lives until the payload is
        // built.
        if (failure.codex_error_info) info = *failure.codex_error_info;
        return run_events::failed_run_event_payload(app_session_id, thread_id, std::nullopt, thread_id, timestamp_ms,
                                                    failure.message, info);
    }
    }
    // Reached only if kind holds a value outside the three enumerators, since each case returns.
    return nlohmann::json::object();
}

} // namespace tovalo::agents::codex::turns::watched_threads::follower
