/*
 * Runs the two drain loops of a session and the reconciliation that precedes a normal one. In each
 * iteration the entries flow from storage through reconciliation and the hold check to a single
 * step, and fold_step decides whether the loop goes on. Only the accepted operation and, in the
 * normal loop, the changed flag survive from one iteration to the next. The normal loop stops when
 * a sending entry may belong to someone else, whereas the steer loop does not look at sending
 * entries itself.
 */
#include "chat/outbox/service/drain/passes.hpp"

#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/active_run_scope.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "platform/async/runtime.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::chat::outbox::service::drain {

namespace {

using model::records::WorkspaceChatOutboxOutcome;
using model::records::WorkspaceChatOutboxSendMode;
using model::records::WorkspaceChatOutboxStatus;

bool any_sending(const Entries& entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [](const Entry& entry) { return entry.status == WorkspaceChatOutboxStatus::Sending; });
}

// The changed flag stays false even if the ledger altered the list, since it has meaning only for
// a result that is not blocked.
DrainReconciliation blocked_by_sending(Entries entries) { return {true, std::move(entries), false}; }

// The steer lane, a send outside the lanes or a run of the scope may still
// be working on a sending entry.
bool sending_owned_elsewhere(std::string_view session_id) {
    return storage::drain_state::is_steer_draining(session_id) || storage::drain_state::has_out_of_lane_send(session_id) ||
           resolve_outbox_active_run_scope(session_id).kind != OutboxActiveRunScope::Kind::Free;
}

CommandResult pass_result(Entries entries, WorkspaceChatOutboxOutcome outcome,
                          std::optional<contracts::ChatSendResult> accepted) {
    CommandResult result;
    result.entries = std::move(entries);
    result.outcome = outcome;
    result.accepted_operation = std::move(accepted);
    return result;
}

// A step that made progress keeps the pass going (the pass keeps its first
// accepted operation); a finished step ends it with the step's own result,
// carrying the pass's first accepted operation when there is one.
std::optional<CommandResult> fold_step(DrainStepOutcome step, std::optional<contracts::ChatSendResult>& accepted) {
    if (auto* progressed = std::get_if<StepContinue>(&step)) {
        if (!accepted) accepted = std::move(progressed->accepted);
        return std::nullopt;
    }
    auto finished = std::get<StepFinished>(std::move(step));
    if (!accepted) return std::move(finished.result);
    return std::move(finished.result).with_accepted_operation(accepted);
}

} // namespace

// The pointer refers into the given list and is valid only as long as that list is neither changed
// nor destroyed; it is null when nothing matches. Entries in any status but Queued are passed
// over, unlike the head in the claim, which passes over only sending ones.
const Entry* queued_head(const Entries& entries) {
    const auto head = std::find_if(entries.begin(), entries.end(), [](const Entry& entry) {
        return entry.auto_drain && entry.status == WorkspaceChatOutboxStatus::Queued;
    });
    return head == entries.end() ? nullptr : &*head;
}

platform::async::Task<Result<DrainReconciliation>> reconcile_drain_entries(AppPtr app, std::string session_id) {
    auto loaded = co_await storage::persistence::ensure_session_loaded(app, session_id);
    if (!loaded) co_return Err(std::move(loaded).error());
    auto ledger = co_await reconcile_sent_ledger_entries(app, session_id, std::move(*loaded));
    if (!ledger) co_return Err(std::move(ledger).error());
    // Without a sending entry there is no ownership to settle, so the lock and the back end are
    // left out.
    if (!any_sending(ledger->entries)) co_return DrainReconciliation{false, std::move(ledger->entries), ledger->changed};
    // This first look avoids waiting for the lock when an owner is already visible.
    if (sending_owned_elsewhere(session_id)) co_return blocked_by_sending(std::move(ledger->entries));
    // A send that claimed the entry outside this lane holds the lock until
    // its run is registered: only under it is an unowned entry really stale.
    auto start_cancel = co_await runs::registry::lock_outbox_start_cancel_scope(session_id);
    // Asked again because a steer drain, an outside send or a run may have appeared while this
    // coroutine waited for the lock. Without the second look, an entry that had just gained an
    // owner would be reconciled as stale.
    if (sending_owned_elsewhere(session_id)) co_return blocked_by_sending(std::move(ledger->entries));
    // The lock object lives in the coroutine until it returns, so it also covers this call.
    auto protocol = co_await reconcile_sending_entries_from_protocol(app, session_id, std::move(ledger->entries));
    if (!protocol) co_return Err(std::move(protocol).error());
    // An entry that the protocol could not settle is still sending, and it blocks the pass rather
    // than being overtaken by the next one.
    if (any_sending(protocol->entries)) co_return blocked_by_sending(std::move(protocol->entries));
    co_return DrainReconciliation{false, std::move(protocol->entries), ledger->changed || protocol->changed};
}

// Each iteration sends at most one entry and then starts again from storage, so messages added or
// edited during a send are seen by the next iteration.
platform::async::Task<Result<CommandResult>> drain_session_entries(AppPtr app, std::string session_id) {
    std::optional<contracts::ChatSendResult> accepted;
    bool changed = false;
    for (;;) {
        // Taken before reconciliation and the hold check, so the time given to the step is that of
        // the iteration's start.
        const auto now = model::runtime::now_epoch_ms();
        auto reconciled = co_await reconcile_drain_entries(app, session_id);
        if (!reconciled) co_return Err(std::move(reconciled).error());
        if (reconciled->blocked) {
            co_return pass_result(std::move(reconciled->entries), WorkspaceChatOutboxOutcome::Blocked, accepted);
        }
        // Accumulates over the pass: if the first iteration's reconciliation changes the list and
        // the third finds nothing to send, the pass ends as Sent although the third changed
        // nothing. With no change in any iteration it ends as Idle.
        changed = changed || reconciled->changed;
        auto drainable = co_await next_drainable_entry(app, session_id, std::move(reconciled->entries));
        if (!drainable) co_return Err(std::move(drainable).error());
        if (!drainable->next) {
            auto outcome = WorkspaceChatOutboxOutcome::Idle;
            if (changed) outcome = WorkspaceChatOutboxOutcome::Sent;
            co_return pass_result(std::move(drainable->entries), outcome, accepted);
        }
        // The normal lane passes no prevalidated send, and false for the steer lane.
        auto step = co_await attempt_next_entry(app, session_id, std::move(*drainable->next), now, std::nullopt, false);
        if (!step) co_return Err(std::move(step).error());
        auto ended = fold_step(std::move(*step), accepted);
        if (ended) co_return std::move(*ended);
    }
}

// Unlike the normal pass, this one reconciles only with the ledger and never asks the protocol
// about sending entries, so a sending entry does not block it at this point.
platform::async::Task<Result<CommandResult>> drain_strict_steer_entries(AppPtr app, std::string session_id) {
    std::optional<contracts::ChatSendResult> accepted;
    for (;;) {
        auto loaded = co_await storage::persistence::ensure_session_loaded(app, session_id);
        if (!loaded) co_return Err(std::move(loaded).error());
        auto ledger = co_await reconcile_sent_ledger_entries(app, session_id, std::move(*loaded));
        if (!ledger) co_return Err(std::move(ledger).error());
        auto drainable = co_await next_drainable_entry(app, session_id, std::move(ledger->entries));
        if (!drainable) co_return Err(std::move(drainable).error());
        if (!drainable->next) {
            co_return pass_result(std::move(drainable->entries), WorkspaceChatOutboxOutcome::Idle, accepted);
        }
        // The loop does not search past such an entry. With a Queue entry ahead of a SteerRunning
        // one, the pass ends as Blocked and the steering entry waits its turn, which keeps the
        // list order.
        if (drainable->next->send_mode != WorkspaceChatOutboxSendMode::SteerRunning) {
            co_return pass_result(std::move(drainable->entries), WorkspaceChatOutboxOutcome::Blocked, accepted);
        }
        // Read just before the step, after the ledger and the holds, unlike in the normal pass.
        const auto now = model::runtime::now_epoch_ms();
        auto step = co_await attempt_next_entry(app, session_id, std::move(*drainable->next), now, std::nullopt, true);
        if (!step) co_return Err(std::move(step).error());
        auto ended = fold_step(std::move(*step), accepted);
        if (ended) co_return std::move(*ended);
    }
}

} // namespace tovalo::chat::outbox::service::drain
