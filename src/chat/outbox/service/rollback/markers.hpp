// The list changes of a thread rollback before a send.
#pragma once

#include "chat/outbox/model/records/entry.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tovalo::chat::outbox::service::rollback {

// Every entry with `queue_id` that still asks for a rollback: `turn_id` is the
// turn its rollback reverts.
std::vector<model::records::WorkspaceChatOutboxEntry> record_rollback_target(
    std::vector<model::records::WorkspaceChatOutboxEntry> entries, std::string_view queue_id, std::string_view turn_id,
    std::int64_t now);

// Every entry with `queue_id`: no rollback before its send any more.
std::vector<model::records::WorkspaceChatOutboxEntry> clear_rollback_marker_after_success(
    std::vector<model::records::WorkspaceChatOutboxEntry> entries, std::string_view queue_id, std::int64_t now);

// Every entry with `queue_id`: no thread link and no rollback, so that the
// next attempt starts a fresh thread.
std::vector<model::records::WorkspaceChatOutboxEntry> clear_stale_thread_link_for_fresh_retry(
    std::vector<model::records::WorkspaceChatOutboxEntry> entries, std::string_view queue_id, std::int64_t now);

} // namespace tovalo::chat::outbox::service::rollback
