/*
 * Settles what may stand in the way of an outbox send and hands back the run it goes out under.
 * The steps run in the order the send operation calls them: a canceled ledger row is answered or
 * reopened, a permit is fetched if a new run may have to begin, and the run is joined or begun.
 * Other work can happen at every co_await between them, so each step asks the run registry again
 * instead of passing on what an earlier one saw. The last decision is made under the workspace run
 * lock, and a reservation carries a guard exactly when this send began the run.
 */
#include "chat/entrypoints/send/admission.hpp"

#include "agents/dispatch/selection/preflight.hpp"
#include "agents/dispatch/send/reconcile_outbox_operation.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "chat/operation_ledger/status.hpp"
#include "chat/session_workspace_run_lock.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::chat::entrypoints::send::admission {

namespace {

namespace ledger = operation_ledger::repository;
using contracts::ChatOperationLedgerEntry;
using contracts::ChatSendResult;

// The closure owns the repository pointer and both ids, so the blocking job does not depend on the
// caller's variables.
platform::async::Task<ledger::Outcome<std::optional<ChatOperationLedgerEntry>>> load_admission_ledger_entry(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string operation_id) {
    return platform::async::spawn_blocking(
        [settings = std::move(settings), session_id = std::move(session_id), operation_id = std::move(operation_id)] {
            return ledger::load_operation_ledger_entry(*settings, session_id, operation_id);
        });
}

// `expected` is the row as it was loaded. The inner false is not an error of the ledger: the
// caller turns it into kCanceledRowChanged.
platform::async::Task<ledger::Outcome<bool>> reopen_on_pool(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                            std::string session_id, std::string operation_id,
                                                            ChatOperationLedgerEntry expected, std::int64_t now_ms) {
    return platform::async::spawn_blocking([settings = std::move(settings), session_id = std::move(session_id),
                                            operation_id = std::move(operation_id), expected = std::move(expected),
                                            now_ms] {
        return ledger::reopen_canceled_outbox_operation(*settings, session_id, operation_id, expected, now_ms);
    });
}

// Begins a new run for the operation, or the reason it cannot begin.
Admitted<OutboxRunReservation> begin_outbox_run(const ChatSendInput& input, std::optional<ChatSelectionPermit> permit) {
    // Checked before the registry is touched, so a refusal for a missing permit leaves no begun
    // run behind.
    auto preflighted = require_selection_preflight_for_new_run(permit);
    if (!preflighted) return std::unexpected(std::move(preflighted).error());
    auto guard = runs::registry::begin_chat_run_guard(input.session_id);
    if (!guard) return std::unexpected(ChatSendError::deferred(std::move(guard).error()));
    runs::registry::record_chat_run_primary_operation(input.session_id, guard->run_id(), input.operation_id);
    // The run id is read before the guard is moved into the reservation on the next line.
    OutboxRunReservation reservation{guard->run_id(), std::nullopt, std::move(permit)};
    reservation.guard.emplace(std::move(*guard));
    return reservation;
}

// The empty guard marks a run that someone else began: this send does not finish it, and a steer
// keeps its steer mode.
Admitted<OutboxRunReservation> join_outbox_run(std::string run_id, std::optional<ChatSelectionPermit> permit) {
    return OutboxRunReservation{std::move(run_id), std::nullopt, std::move(permit)};
}

// Chooses between joining, beginning and refusing. A plain steer that observed r1 joins when r1 is
// active, begins a new run when nothing is active, and is deferred when r2 is active. A strict
// steer takes only the first of these and is deferred in the other two cases.
Admitted<OutboxRunReservation> reserve_outbox_admission_run(const ChatSendInput& input,
                                                            std::optional<ChatSelectionPermit> permit,
                                                            bool strict_steer) {
    auto active = runs::registry::active_chat_run_id(input.session_id);
    if (strict_steer) {
        // The test of `active` comes first because two empty optionals compare equal, which would
        // let the dereference run without a run.
        if (active && active == input.expected_active_run_id) return join_outbox_run(std::move(*active), std::move(permit));
        return std::unexpected(ChatSendError::deferred(std::string(kStrictSteerRunChanged)));
    }
    if (input.send_mode == OutboxSendMode::SteerRunning) {
        // Refused even when nothing is running: without an observed run there is no telling
        // whether the guidance still fits the active turn.
        if (!input.expected_active_run_id) {
            return std::unexpected(ChatSendError::unadmitted(std::string(kSteerWithoutObservedRun)));
        }
        if (!active) return begin_outbox_run(input, std::move(permit));
        if (*active == *input.expected_active_run_id) return join_outbox_run(std::move(*active), std::move(permit));
        return std::unexpected(ChatSendError::deferred(std::string(kSteerIntoOtherRun)));
    }
    if (!active) return begin_outbox_run(input, std::move(permit));
    // The interruption has already been waited for, so a run found here became active between that
    // wait and the lock. It is joined, not deferred as for a queued message.
    if (input.send_mode == OutboxSendMode::InterruptRunning) return join_outbox_run(std::move(*active), std::move(permit));
    return std::unexpected(ChatSendError::deferred(std::string(kQueuedWhileRunActive)));
}

} // namespace

// `input` is held by reference across the awaits, so the caller has to keep it alive until the
// task completes.
platform::async::Task<Admitted<std::optional<ChatSendResult>>> resolve_existing_outbox_operation(
    std::shared_ptr<db_utils::SettingsRepository> settings, const ChatSendInput& input, std::int64_t now_ms) {
    auto loaded = co_await load_admission_ledger_entry(settings, input.session_id, input.operation_id);
    if (!loaded) co_return std::unexpected(ChatSendError::unadmitted(std::move(loaded).error()));
    // No row, or a row in another status, needs nothing here: the empty result lets the send go
    // on.
    if (!*loaded || (*loaded)->status != operation_ledger::status::kCanceled) co_return std::optional<ChatSendResult>{};
    ChatOperationLedgerEntry canceled = std::move(**loaded);

    if (runs::registry::active_chat_run_id(input.session_id)) {
        co_return std::unexpected(ChatSendError::deferred(std::string(kCanceledWhileRunActive)));
    }
    // An acceptance time means the agent took the earlier attempt, so its history is searched
    // before the row is reopened; sending at once could deliver the message twice. A row without
    // one goes straight to the reopen.
    if (canceled.result && canceled.result->accepted_at) {
        auto thread_id = canceled.result->thread_id ? canceled.result->thread_id : input.thread_id;
        auto reconciled = co_await agents::dispatch::send::reconcile_outbox_operation(
            input.app, input.session_id, input.operation_id, std::move(thread_id));
        // A failed search leaves open whether the message arrived, so the send is put off and the
        // row stays canceled.
        if (!reconciled) co_return std::unexpected(ChatSendError::deferred(std::move(reconciled).error()));
        if (*reconciled) co_return std::move(*reconciled);
    }
    auto reopened = co_await reopen_on_pool(std::move(settings), input.session_id, input.operation_id,
                                            std::move(canceled), now_ms);
    // The outer check is for a ledger error, the next for a row that was not reopened; both leave
    // the message for a later try.
    if (!reopened) co_return std::unexpected(ChatSendError::deferred(std::move(reopened).error()));
    if (!*reopened) co_return std::unexpected(ChatSendError::deferred(std::string(kCanceledRowChanged)));
    co_return std::optional<ChatSendResult>{};
}

platform::async::Task<Admitted<std::optional<ChatSelectionPermit>>> reserve_after_selection_preflight(
    std::shared_ptr<db_utils::SettingsRepository> settings, const ChatSendInput& input,
    const runtime::SessionChatSettingsPair& requested, std::optional<ChatSelectionPermit> permit, bool strict_steer) {
    // Only a snapshot. If the run ends before the lock is taken, a steer arrives at
    // begin_outbox_run without a permit and is deferred with kSelectionNotRevalidated.
    const bool run_active = runs::registry::active_chat_run_id(input.session_id).has_value();
    // A steer into an active run, and any strict steer, begins no run and needs no permit. A plain
    // steer with nothing active does, as does every other mode.
    const bool needed = !(input.send_mode == OutboxSendMode::SteerRunning && (run_active || strict_steer));
    if (!needed || permit) co_return permit;
    auto preflight = co_await agents::dispatch::selection::preflight_selection(input.app, std::move(settings),
                                                                                input.session_id, requested,
                                                                                input.thread_id);
    if (!preflight) co_return std::unexpected(std::move(preflight).error());
    co_return std::optional<ChatSelectionPermit>(std::move(*preflight));
}

Admitted<void> require_selection_preflight_for_new_run(const std::optional<ChatSelectionPermit>& permit) {
    if (permit) return {};
    return std::unexpected(ChatSendError::deferred(std::string(kSelectionNotRevalidated)));
}

platform::async::Task<Admitted<OutboxRunReservation>> run_outbox_admission_after_selection_preflight(
    const ChatSendInput& input, runs::registry::OutboxStartCancelGuard guard,
    std::optional<ChatSelectionPermit> permit, bool strict_steer) {
    // Held until the coroutine ends, so the registry check, the begin and the release of the
    // start/cancel guard all happen under it.
    auto run_lock = co_await chat::lock_session_workspace_run();
    // An error is kept, not returned at once, so that the guard below is released on refusals too.
    auto reservation = reserve_outbox_admission_run(input, std::move(permit), strict_steer);
    {
        // Settled: the scope's cancellations may go on while the agent works.
        auto released = std::move(guard);
    }
    co_return reservation;
}

} // namespace tovalo::chat::entrypoints::send::admission
