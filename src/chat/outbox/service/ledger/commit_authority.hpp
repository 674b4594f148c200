// The list change that reconciles a session's outbox with what the operation
// ledger knows: sent operations leave, unconfirmed ones are held.
#pragma once

#include "chat/outbox/model/records/entry.hpp"
#include "chat/outbox/service/scope/entries.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tovalo::chat::outbox::service::ledger {

inline constexpr std::string_view kUnconfirmedDeliveryError =
    "The desktop could not confirm whether this message reached the agent. Check the timeline before sending it "
    "again.";

struct ReconciledEntries {
    std::vector<model::records::WorkspaceChatOutboxEntry> entries;
    bool removed = false;  // an entry of a sent operation left the list
};

// Every entry whose operation is in the set leaves the list; the others keep
// their order. `removed` tells whether the list got shorter.
ReconciledEntries remove_sent_operation_entries_from_snapshot(
    std::vector<model::records::WorkspaceChatOutboxEntry> entries, const scope::OperationIds& sent_operation_ids);

// First the entries of sent operations leave the list (as above); then the
// remaining entries of unconfirmed operations are held with the text above,
// whatever their status, keeping their hold reason. Holding alone does not
// count as `removed`.
ReconciledEntries reconcile_entry_commit_authority_snapshot(
    std::vector<model::records::WorkspaceChatOutboxEntry> entries, const scope::OperationIds& sent_operation_ids,
    const scope::OperationIds& unconfirmed_operation_ids, std::int64_t now);

} // namespace tovalo::chat::outbox::service::ledger
