/*
 * Rewrites the rollback fields of the entries that carry one queue id and hands the list back with
 * its length and order unchanged. When no entry matches, the list returns as it came, so callers
 * must check the result themselves if the entry has to exist.
 */
#include "chat/outbox/service/rollback/markers.hpp"

namespace tovalo::chat::outbox::service::rollback {

using model::records::WorkspaceChatOutboxEntry;

std::vector<WorkspaceChatOutboxEntry> clear_rollback_marker_after_success(std::vector<WorkspaceChatOutboxEntry> entries,
                                                                          std::string_view queue_id, std::int64_t now) {
    for (auto& entry : entries) {
        if (entry.queue_id != queue_id) continue;
        entry.rollback_before_send = false;
        entry.rollback_turn_id.reset();
        entry.updated_at = now;
    }
    return entries;
}

std::vector<WorkspaceChatOutboxEntry> record_rollback_target(std::vector<WorkspaceChatOutboxEntry> entries,
                                                             std::string_view queue_id, std::string_view turn_id,
                                                             std::int64_t now) {
    for (auto& entry : entries) {
        // An entry whose marker was cleared in the meantime gets no target, and the caller
        // recognises this by the turn id missing from the result.
        if (entry.queue_id != queue_id || !entry.rollback_before_send) continue;
        entry.rollback_turn_id = std::string(turn_id);
        entry.updated_at = now;
    }
    return entries;
}

std::vector<WorkspaceChatOutboxEntry> clear_stale_thread_link_for_fresh_retry(
    std::vector<WorkspaceChatOutboxEntry> entries, std::string_view queue_id, std::int64_t now) {
    for (auto& entry : entries) {
        if (entry.queue_id != queue_id) continue;
        // The thread id goes too, unlike after a successful revert, where the thread still exists
        // and the entry keeps it.
        entry.thread_id.reset();
        entry.rollback_before_send = false;
        entry.rollback_turn_id.reset();
        entry.updated_at = now;
    }
    return entries;
}

} // namespace tovalo::chat::outbox::service::rollback
