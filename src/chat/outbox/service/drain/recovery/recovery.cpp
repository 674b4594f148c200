#include "chat/outbox/service/drain/recovery/recovery.hpp"

#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/active_run_scope.hpp"
#include "chat/outbox/service/drain/protocol_reconciliation/protocol_reconciliation.hpp"
#include "chat/outbox/service/ledger/commit_authority.hpp"
#include "chat/outbox/service/ledger/sent_reconciliation.hpp"
#include "chat/outbox/storage/drain_state.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::chat::outbox::service::drain::recovery {

namespace {

namespace recovery_persistence = storage::persistence;
using model::records::WorkspaceChatOutboxStatus;

// Built here, not in a coroutine's body: g++ 12 frees the captures of a
// lambda written there twice.
recovery_persistence::EntriesChange authority_review_hold(Entries snapshot, std::int64_t now) {
    return [snapshot = std::move(snapshot), now](Entries entries) {
        return hold_unchanged_entries_for_authority_review(std::move(entries), snapshot, now);
    };
}

bool recovery_has_sending(const Entries& entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [](const Entry& entry) { return entry.status == WorkspaceChatOutboxStatus::Sending; });
}

// A drain lane or a run (or an undecided scope) may be working on a sending
// entry: nothing of the session's sending entries is decided then.
bool recovery_owned_elsewhere(std::string_view session_id) {
    return storage::drain_state::is_session_draining(session_id) || session_has_active_run(session_id);
}

} // namespace

Entries hold_unchanged_entries_for_authority_review(Entries entries, const Entries& snapshot, std::int64_t now) {
    if (snapshot.empty()) return entries;
    for (auto& entry : entries) {
        if (entry.status != WorkspaceChatOutboxStatus::Sending) continue;
        if (std::find(snapshot.begin(), snapshot.end(), entry) == snapshot.end()) continue;
        entry.status = WorkspaceChatOutboxStatus::Queued;
        entry.auto_drain = false;
        entry.error = std::string(ledger::kUnconfirmedDeliveryError);
        entry.updated_at = now;
    }
    return entries;
}

platform::async::Task<Entries> hold_entries_after_authority_error(AppPtr app, std::string session_id,
                                                                  Entries snapshot, AppError error) {
    // Checked before the warning: once the warning is out, only the re-check
    // under the lock can still see a drain or a run that begins.
    const bool owned = recovery_owned_elsewhere(session_id);
    LOG_WARN(kRecoveryLogTarget,
             "Showing unreconciled chat outbox entries for session '{}' because commit authority could not be read: {}",
             session_id, error.to_string());
    if (owned) co_return snapshot;
    // The start/cancel lock first, the persist lock inside it; a drain or a run
    // that began while this call waited for the lock keeps its entries.
    auto start_cancel = co_await runs::registry::lock_outbox_start_cancel_scope(session_id);
    if (recovery_owned_elsewhere(session_id)) co_return snapshot;
    auto held = co_await recovery_persistence::mutate_session_entries_by(
        app, session_id, false, authority_review_hold(snapshot, model::runtime::now_epoch_ms()));
    if (!held) {
        LOG_WARN(kRecoveryLogTarget, "Failed to persist held chat outbox entries for session '{}': {}", session_id,
                 held.error().to_string());
        co_return snapshot;
    }
    co_return std::move(*held);
}

platform::async::Task<Entries> reconcile_or_hold(AppPtr app, std::string session_id, Entries snapshot) {
    auto reconciled = co_await ledger::reconcile_sent_ledger_entries(snapshot, app, session_id);
    if (reconciled) co_return std::move(reconciled->entries);
    auto held = co_await hold_entries_after_authority_error(std::move(app), std::move(session_id),
                                                            std::move(snapshot), reconciled.error());
    co_return held;
}

platform::async::Task<Result<Entries>> recovered_visible_entries(AppPtr app, std::string session_id) {
    auto loaded = co_await recovery_persistence::ensure_session_loaded(app, session_id);
    if (!loaded) co_return Err(std::move(loaded).error());
    auto working = co_await reconcile_or_hold(app, session_id, std::move(*loaded));
    if (recovery_has_sending(working) && !recovery_owned_elsewhere(session_id)) {
        // As for the hold: a send that claimed the entry holds this lock
        // until its run is registered, and a lane or a run that began while
        // this call waited keeps its entry.
        auto start_cancel = co_await runs::registry::lock_outbox_start_cancel_scope(session_id);
        if (recovery_owned_elsewhere(session_id)) co_return model::runtime::visible_entries(std::move(working));
        auto protocol = co_await protocol_reconciliation::reconcile_sending_entries_from_protocol(app, session_id,
                                                                                                 working);
        if (protocol) {
            working = std::move(protocol->entries);
        } else {
            LOG_WARN(kRecoveryLogTarget,
                     "Showing persisted chat outbox entries for session '{}' because passive protocol reconciliation "
                     "failed: {}",
                     session_id, protocol.error().to_string());
        }
    }
    co_return model::runtime::visible_entries(std::move(working));
}

} // namespace tovalo::chat::outbox::service::drain::recovery
