/*
 * Removes outbox entries whose operations the ledger proves sent. The entry point first asks for
 * the commit authority of the caller's snapshot and goes on to the write step only when that names
 * sent operations. The write step works on the stored list, so its result can differ from the
 * snapshot.
 */
#include "chat/outbox/service/ledger/sent_reconciliation.hpp"

#include "chat/outbox/service/ledger/entry_authority.hpp"
#include "chat/outbox/storage/persistence.hpp"

#include <utility>

namespace tovalo::chat::outbox::service::ledger {

namespace {

namespace sent_persistence = storage::persistence;

// Built here, not in the coroutine's body: g++ 12 frees the captures of a
// lambda written there twice.
sent_persistence::EntriesChange sent_operation_removal(scope::OperationIds sent_operation_ids,
                                                       std::shared_ptr<bool> removed) {
    // The change returns only the list, so whether an entry went travels through the shared flag,
    // which the lambda and the waiting coroutine both own.
    return [sent_operation_ids = std::move(sent_operation_ids), removed](sent_persistence::Entries entries) {
        auto reconciled = remove_sent_operation_entries_from_snapshot(std::move(entries), sent_operation_ids);
        *removed = reconciled.removed;
        return std::move(reconciled.entries);
    };
}

} // namespace

platform::async::Task<Result<ReconciledEntries>> reconcile_ledger_sent_entries(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, scope::OperationIds sent_operation_ids) {
    auto removed = std::make_shared<bool>(false);
    auto written = co_await sent_persistence::mutate_session_entries_by(
        std::move(app), std::move(session_id), false, sent_operation_removal(std::move(sent_operation_ids), removed));
    // The flag is read only after a successful write; on an error it would describe a removal that
    // was not confirmed.
    if (!written) co_return Err(std::move(written).error());
    co_return ReconciledEntries{std::move(*written), *removed};
}

platform::async::Task<Result<ReconciledEntries>> reconcile_sent_ledger_entries(
    std::vector<model::records::WorkspaceChatOutboxEntry> entries, std::shared_ptr<platform::shell::AppHandle> app,
    std::string session_id) {
    // `app` and `session_id` are passed on without a move because the write step still needs them.
    auto authority = co_await commit_authority_for_entries(app, session_id, entries);
    if (authority.sent_operation_ids.empty()) co_return ReconciledEntries{std::move(entries), false};
    auto reconciled = co_await reconcile_ledger_sent_entries(std::move(app), std::move(session_id),
                                                             std::move(authority.sent_operation_ids));
    co_return reconciled;
}

} // namespace tovalo::chat::outbox::service::ledger
