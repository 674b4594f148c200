/*
 * Marks the drain's chosen entry as sending, but only if the list still shows that entry at its
 * head. The caller passes the list by value and gets it back with a flag telling whether the claim
 * took place.
 */
#include "chat/outbox/service/drain/claim.hpp"

#include <algorithm>
#include <utility>

namespace tovalo::chat::outbox::service::drain {

using model::records::WorkspaceChatOutboxEntry;
using model::records::WorkspaceChatOutboxStatus;

ClaimedEntries claim_next_entry_sending_snapshot(std::vector<WorkspaceChatOutboxEntry> entries,
                                                 const WorkspaceChatOutboxEntry& expected, std::int64_t now) {
    const auto head = std::find_if(entries.begin(), entries.end(), [](const WorkspaceChatOutboxEntry& entry) {
        return entry.auto_drain && entry.status != WorkspaceChatOutboxStatus::Sending;
    });
    // Entries already sending are passed over, so a queued entry behind one can be the head. An
    // edit to the head since it was chosen, or another entry now ahead of it, makes the comparison
    // fail.
    if (head == entries.end() || *head != expected) return {std::move(entries), false};
    // If the head is queued, this search finds that same entry. A head in another status passes
    // the comparison above but cannot match here.
    const auto target = std::find_if(entries.begin(), entries.end(), [&](const WorkspaceChatOutboxEntry& entry) {
        return entry.queue_id == expected.queue_id && entry.operation_id == expected.operation_id &&
               entry.status == WorkspaceChatOutboxStatus::Queued && entry.auto_drain;
    });
    if (target == entries.end()) return {std::move(entries), false};
    target->status = WorkspaceChatOutboxStatus::Sending;
    target->error.reset();
    target->updated_at = now;
    return {std::move(entries), true};
}

} // namespace tovalo::chat::outbox::service::drain
