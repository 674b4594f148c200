/*
 * Settles outbox entries left in "sending" by asking the agent's history first and the operation
 * ledger second. The walk over a session's list hands each sending entry to the single-entry
 * routine, which tries the outcomes in a fixed order and stops at the first that fits: removed as
 * committed, requeued for an authorized replay, returned as unsent, or held. The outcomes that
 * keep the entry write through a callback that compares the stored entry with the copy read
 * earlier, so a stale decision changes nothing. Ledger and storage errors go to the caller, while
 * a failed history lookup only narrows the choice.
 */
#include "chat/outbox/service/drain/protocol_reconciliation/protocol_reconciliation.hpp"

#include "agents/dispatch/send/reconcile_outbox_operation.hpp"
#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/ledger/commit_authority.hpp"
#include "chat/outbox/service/ledger/operation_results.hpp"
#include "chat/outbox/service/scope/outbox_scope.hpp"
#include "chat/outbox/service/send_attempt/recovery.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "chat/send/operation_persistence.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <utility>

namespace tovalo::chat::outbox::service::drain::protocol_reconciliation {

namespace {

namespace protocol_persistence = storage::persistence;
using model::records::WorkspaceChatOutboxHandoffStage;
using model::records::WorkspaceChatOutboxSendMode;
using model::records::WorkspaceChatOutboxStatus;

// Built here, not in a coroutine's body: g++ 12 frees the captures of a
// lambda written there twice.
protocol_persistence::EntriesChange manual_recovery_hold(Entry snapshot, std::int64_t now,
                                                         std::optional<std::string> hold_reason) {
    // The callback owns its copies because it runs inside the awaited write, after this function
    // has returned.
    return [snapshot = std::move(snapshot), now, hold_reason = std::move(hold_reason)](Entries entries) {
        for (auto& entry : entries) {
            // Each entry is moved in and the result goes back into the same slot, so an entry that
            // does not match the snapshot has to come back unchanged. The false asks for a queued
            // entry without auto-drain; unsent_return passes true.
            entry = send_attempt::recovery::recover_sending_entry_if_current(
                std::move(entry), snapshot, now, false, std::string(ledger::kUnconfirmedDeliveryError), hold_reason);
        }
        return entries;
    };
}

protocol_persistence::EntriesChange unsent_return(Entry snapshot, std::int64_t now) {
    return [snapshot = std::move(snapshot), now](Entries entries) {
        for (auto& entry : entries) {
            // Copied before the call: entry is moved from in the same argument list, where the
            // evaluation order is unspecified. This way the entry keeps its own hold reason.
            auto hold_reason = entry.hold_reason;
            entry = send_attempt::recovery::recover_sending_entry_if_current(std::move(entry), snapshot, now, true,
                                                                              std::nullopt, std::move(hold_reason));
        }
        return entries;
    };
}

protocol_persistence::EntriesChange authorized_replay(Entry read) {
    return [read = std::move(read)](Entries entries) {
        for (auto& entry : entries) {
            // Compares the whole entry, so one that changed in any field since it was read stays
            // as it is.
            if (entry == read) entry = apply_authorized_replay_transition(std::move(entry));
        }
        return entries;
    };
}

// The entry's own thread wins over the one of its acceptance; with neither, the history lookup
// gets no hint.
std::optional<std::string> thread_hint(const Entry& entry) {
    if (entry.thread_id) return entry.thread_id;
    if (entry.accepted) return entry.accepted->thread_id;
    return std::nullopt;
}

bool replay_authorized(const Entry& entry) {
    return entry.handoff && entry.handoff->phase == WorkspaceChatOutboxHandoffStage::ReplayAuthorized;
}

// Whether the entry provably never reached the agent, judged by what the
// ledger recorded of its attempts and whether the history lacks it.
platform::async::Task<Result<bool>> provably_unsent(const AppPtr& app, const std::string& session_id,
                                                    const Entry& entry, bool history_lacks_it,
                                                    SendingEntryOrigin origin) {
    // An agent that answered at all, however unclearly, was contacted: only an
    // entry that a stopped process left "sending" may have stayed unsent.
    if (origin != SendingEntryOrigin::Abandoned || !may_return_unsent_entry(entry)) co_return false;
    auto settings = protocol_persistence::settings_repository(*app);
    if (!settings) co_return Err(std::move(settings).error());
    // Asked only after the checks on the entry itself have passed, so ambiguous answers, steers,
    // rollbacks and accepted entries cost no ledger read.
    auto authority =
        co_await ledger::operation_ledger_authority_for_session_scope(std::move(*settings), session_id, entry.operation_id);
    if (!authority) co_return Err(std::move(authority).error());
    switch (*authority) {
    case ledger::OperationLedgerAuthority::Unrecorded:
        // A new turn (and every Claude send) records "sending" before the
        // agent is contacted: without it nothing can have left.
        co_return true;
    // Example: an attempt is recorded but the history lookup failed. history_lacks_it is then
    // false and the entry ends up held; had the lookup answered without the operation, the entry
    // would return to the queue.
    case ledger::OperationLedgerAuthority::AttemptWithoutProof:
        // The agent never accepted it, nobody works on it any more, and its
        // saved history lacks it.
        co_return history_lacks_it;
    // Either record speaks for the agent having taken the operation, so queueing it again could
    // deliver it twice. The false sends the caller on to the hold.
    case ledger::OperationLedgerAuthority::SentProof:
    case ledger::OperationLedgerAuthority::AcceptedInFlight:
        break;
    }
    co_return false;
}

} // namespace

bool may_return_unsent_entry(const Entry& entry) {
    // A rollback may have reverted a turn already, and a Codex steer writes
    // nothing before "turn/steer": for neither is the ledger's silence proof.
    return !entry.rollback_before_send && entry.send_mode != WorkspaceChatOutboxSendMode::SteerRunning &&
           !entry.accepted;
}

// Success means that the write went through, not that an entry changed: when no stored entry
// equals the snapshot any more, the callback hands the list back as it was and no error is
// reported.
platform::async::Task<Result<void>> return_unsent_entry_to_queue(AppPtr app, std::string session_id, Entry snapshot) {
    auto written = co_await protocol_persistence::mutate_session_entries_by(
        std::move(app), std::move(session_id), false, unsent_return(std::move(snapshot), model::runtime::now_epoch_ms()));
    if (!written) co_return Err(std::move(written).error());
    co_return Result<void>{};
}

Entry apply_authorized_replay_transition(Entry entry) {
    // Leaving ReplayAuthorized uses the authorization up: should the entry get stuck in "sending"
    // again, replay_authorized is false unless the phase was set anew.
    if (entry.handoff) entry.handoff->phase = WorkspaceChatOutboxHandoffStage::Dedicated;
    // A leftover acceptance would make may_return_unsent_entry refuse the entry later and could
    // feed thread_hint the thread of the revoked run.
    entry.accepted.reset();
    entry.expected_active_run_id.reset();
    entry.status = WorkspaceChatOutboxStatus::Queued;
    // A steer becomes an ordinary queued message, since the run it expected is dropped above.
    entry.send_mode = WorkspaceChatOutboxSendMode::Queue;
    entry.auto_drain = true;
    entry.hold_reason.reset();
    return entry;
}

platform::async::Task<Result<void>> hold_sending_entry_for_manual_recovery(AppPtr app, std::string session_id,
                                                                          Entry snapshot,
                                                                          std::optional<std::string> hold_reason) {
    // The time handed to the change is that of the decision, read before the write is awaited.
    auto change = manual_recovery_hold(std::move(snapshot), model::runtime::now_epoch_ms(), std::move(hold_reason));
    auto written =
        co_await protocol_persistence::mutate_session_entries_by(std::move(app), std::move(session_id), false,
                                                                 std::move(change));
    if (!written) co_return Err(std::move(written).error());
    co_return Result<void>{};
}

platform::async::Task<Result<void>> authorize_replay_after_exact_absence(AppPtr app, std::string session_id,
                                                                        Entry entry) {
    // The revocation names the accepted run, thread and turn. Without them there is nothing exact
    // to withdraw, so the entry waits for the user although its replay was authorized.
    if (!entry.accepted) {
        auto held = co_await hold_sending_entry_for_manual_recovery(std::move(app), std::move(session_id),
                                                                    std::move(entry), std::nullopt);
        co_return held;
    }
    auto settings = protocol_persistence::settings_repository(*app);
    if (!settings) co_return Err(std::move(settings).error());
    // Refers into entry, so entry may be moved only after the revocation has finished.
    const auto& accepted = *entry.accepted;
    // Comes before the requeue: if it fails, the stored entry is left as it was and can be
    // reconciled again. Requeueing first could offer the entry for sending while the ledger still
    // counts it as accepted.
    auto revoked = co_await send::operation_persistence::revoke_accepted_operation_for_replay(
        std::move(*settings), session_id, entry.operation_id, accepted.run_id, accepted.thread_id, accepted.turn_id,
        model::runtime::now_epoch_ms());
    if (!revoked) co_return Err(AppError::internal_error(std::move(revoked).error()));
    // Whether or not the ledger still held that acceptance, the replay was
    // authorized and the history lacks the operation: the entry is requeued.
    auto written = co_await protocol_persistence::mutate_session_entries_by(std::move(app), std::move(session_id),
                                                                            false, authorized_replay(std::move(entry)));
    if (!written) co_return Err(std::move(written).error());
    co_return Result<void>{};
}

platform::async::Task<Result<std::optional<contracts::ChatSendResult>>> reconcile_one_sending_entry_from_protocol(
    AppPtr app, std::string session_id, Entry entry, std::optional<std::string> hold_reason, SendingEntryOrigin origin) {
    using Answer = std::optional<contracts::ChatSendResult>;
    // The answer has three states: an error when the lookup failed, an empty value when the
    // history lacks the operation, and a result when it holds it.
    auto found = co_await agents::dispatch::send::reconcile_outbox_operation(app, session_id, entry.operation_id,
                                                                            thread_hint(entry));
    if (found && *found) {
        // If the removal fails, its error is returned in place of the result that was found.
        auto removed =
            co_await scope::remove_committed_operation_from_outbox_scope(std::move(app), std::move(session_id),
                                                                         entry.operation_id);
        if (!removed) co_return Err(std::move(removed).error());
        co_return Answer(std::move(**found));
    }
    // Only an answered lookup gets here. After a failed one the absence is not shown, so even an
    // authorized replay is not carried out.
    if (found && replay_authorized(entry)) {
        auto replayed =
            co_await authorize_replay_after_exact_absence(std::move(app), std::move(session_id), std::move(entry));
        if (!replayed) co_return Err(std::move(replayed).error());
        co_return Answer{};
    }
    if (!found) {
        LOG_WARN(kProtocolReconciliationLogTarget,
                 "Could not reconcile ambiguous chat outbox operation '{}' for session '{}': {}", entry.operation_id,
                 session_id, found.error());
    }
    // A found result has already returned above, so a value here can only be the empty one:
    // has_value() means that the history was read and lacks the operation.
    auto unsent = co_await provably_unsent(app, session_id, entry, found.has_value(), origin);
    if (!unsent) co_return Err(std::move(unsent).error());
    if (*unsent) {
        LOG_INFO(kProtocolReconciliationLogTarget,
                 "Returning chat outbox operation '{}' for session '{}' to the queue: it never reached the agent",
                 entry.operation_id, session_id);
        auto returned = co_await return_unsent_entry_to_queue(std::move(app), std::move(session_id), std::move(entry));
        if (!returned) co_return Err(std::move(returned).error());
        co_return Answer{};
    }
    // Reached when neither the history nor the ledger settles the entry. It stops draining by
    // itself, so that nothing is sent twice without the user's decision.
    auto held = co_await hold_sending_entry_for_manual_recovery(std::move(app), std::move(session_id),
                                                                std::move(entry), std::move(hold_reason));
    if (!held) co_return Err(std::move(held).error());
    co_return Answer{};
}

// An error partway leaves the earlier entries settled, since each was written on its own; the
// caller then gets the error and no list.
platform::async::Task<Result<ReconciledSendingEntries>> reconcile_sending_entries_from_protocol(
    AppPtr app, std::string session_id, Entries entries) {
    bool committed = false;
    for (auto& entry : entries) {
        if (entry.status != WorkspaceChatOutboxStatus::Sending) continue;
        // The entry is moved out, so the local list is not read again after the loop, while app
        // and session_id are still needed for the next round.
        auto reconciled = co_await reconcile_one_sending_entry_from_protocol(app, session_id, std::move(entry),
                                                                             std::nullopt, SendingEntryOrigin::Abandoned);
        if (!reconciled) co_return Err(std::move(reconciled).error());
        // Tests the optional, not the result in it. With three sending entries, one found, one
        // requeued and one held, committed ends true; with none found it stays false.
        if (*reconciled) committed = true;
    }
    // Read afresh because the local list knows nothing of the removals and changes written during
    // the loop.
    auto current = co_await protocol_persistence::ensure_session_loaded(std::move(app), std::move(session_id));
    if (!current) co_return Err(std::move(current).error());
    co_return ReconciledSendingEntries{std::move(*current), committed};
}

} // namespace tovalo::chat::outbox::service::drain::protocol_reconciliation
