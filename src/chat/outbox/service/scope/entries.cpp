/*
 * Changes a session's entry list by operation id, either holding entries for the user or dropping
 * them. Both functions work on a list passed by value and touch no storage, so a list without a
 * match comes back unchanged.
 */
#include "chat/outbox/service/scope/entries.hpp"

#include <algorithm>

namespace tovalo::chat::outbox::service::scope {

using model::records::WorkspaceChatOutboxEntry;
using model::records::WorkspaceChatOutboxHandoffStage;
using model::records::WorkspaceChatOutboxStatus;

std::vector<WorkspaceChatOutboxEntry> requeue_uncommitted_steer_entries(std::vector<WorkspaceChatOutboxEntry> entries,
                                                                        const OperationIds& operation_ids,
                                                                        std::int64_t now) {
    for (auto& entry : entries) {
        if (!operation_ids.contains(entry.operation_id)) continue;
        // An entry without a handoff passes this test and is held, as is one in the `Dedicated`
        // phase; other phases are skipped.
        if (entry.handoff && entry.handoff->phase != WorkspaceChatOutboxHandoffStage::Dedicated) continue;
        entry.status = WorkspaceChatOutboxStatus::Queued;
        entry.auto_drain = false;
        // `rollback_turn_id` stays, but the rollback step returns early once this marker is off
        // and does not read it.
        entry.rollback_before_send = false;
        entry.error = std::string(kUncommittedSteerError);
        entry.updated_at = now;
    }
    return entries;
}

std::vector<WorkspaceChatOutboxEntry> remove_committed_operation_entries(std::vector<WorkspaceChatOutboxEntry> entries,
                                                                         std::string_view operation_id) {
    std::erase_if(entries, [&](const WorkspaceChatOutboxEntry& entry) { return entry.operation_id == operation_id; });
    return entries;
}

} // namespace tovalo::chat::outbox::service::scope
