// The timeline entry of a Codex "userMessage" item.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace tovalo::agents::codex::history::timeline::items::thread_items::settled {

// A user-message entry: the id "user-message::{client id}" when the item has a
// non-blank "clientId" (the outbox operation that sent it, kept trimmed as the
// entry's operation id), else `fallback_id`; the text with its image tags
// cleaned; the images as attachments; the item's "id"; a fresh live order.
chat::contracts::ChatTimelineEntry user_message_entry(std::string fallback_id, std::int64_t timestamp,
                                                      const nlohmann::json& item);

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::settled
