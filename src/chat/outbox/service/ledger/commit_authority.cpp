/*
 * Applies ledger verdicts to a list of entries in memory, without reading the ledger or storing
 * anything; the caller passes in both id sets and the time.
 */
#include "chat/outbox/service/ledger/commit_authority.hpp"

#include <utility>

namespace tovalo::chat::outbox::service::ledger {

using model::records::WorkspaceChatOutboxEntry;
using model::records::WorkspaceChatOutboxStatus;

ReconciledEntries remove_sent_operation_entries_from_snapshot(std::vector<WorkspaceChatOutboxEntry> entries,
                                                              const scope::OperationIds& sent_operation_ids) {
    if (sent_operation_ids.empty()) return {std::move(entries), false};
    const auto removed = std::erase_if(entries, [&](const WorkspaceChatOutboxEntry& entry) {
        return sent_operation_ids.contains(entry.operation_id);
    });
    return {std::move(entries), removed > 0};
}

// Removal comes first, so an operation in both sets leaves instead of being held. With entries a,
// b, c, sent {a} and unconfirmed {a, b}, the result is b, c with b held and `removed` true.
ReconciledEntries reconcile_entry_commit_authority_snapshot(std::vector<WorkspaceChatOutboxEntry> entries,
                                                            const scope::OperationIds& sent_operation_ids,
                                                            const scope::OperationIds& unconfirmed_operation_ids,
                                                            std::int64_t now) {
    auto reconciled = remove_sent_operation_entries_from_snapshot(std::move(entries), sent_operation_ids);
    for (auto& entry : reconciled.entries) {
        if (!unconfirmed_operation_ids.contains(entry.operation_id)) continue;
        // An entry caught in "sending" goes back to Queued, and with auto_drain off the drain step
        // no longer accepts it as eligible. Clearing the rollback flag drops any rollback
        // requested earlier.
        entry.status = WorkspaceChatOutboxStatus::Queued;
        entry.auto_drain = false;
        entry.rollback_before_send = false;
        entry.error = std::string(kUnconfirmedDeliveryError);
        entry.updated_at = now;
    }
    return reconciled;
}

} // namespace tovalo::chat::outbox::service::ledger
