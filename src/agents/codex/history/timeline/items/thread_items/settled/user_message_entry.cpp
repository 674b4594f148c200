/*
 * Turns one "userMessage" item into a timeline row. The row id is settled first because attachment
 * ids are built from it, then the images are collected, and the text is cleaned last because the
 * cleaning compares its tags with those images.
 */
#include "agents/codex/history/timeline/items/thread_items/settled/user_message_entry.hpp"

#include "agents/codex/history/timeline/items/thread_items/fields.hpp"
#include "agents/codex/history/timeline/items/thread_items/user_messages.hpp"
#include "platform/json/json.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::history::timeline::items::thread_items::settled {

chat::contracts::ChatTimelineEntry user_message_entry(std::string fallback_id, std::int64_t timestamp,
                                                      const nlohmann::json& item) {
    auto client_id = fields::non_empty_string_field(item, "clientId");
    std::string id = client_id ? fmt::format("user-message::{}", *client_id) : std::move(fallback_id);
    // Must run while `id` still holds its value, as it is moved into the entry below. With
    // clientId "a1", an image at position 1 becomes "user-message::a1-attachment-1".
    auto attachments = user_messages::user_message_attachments_from_app_server_item(item, id);
    std::string text = user_messages::without_attachment_image_tags(user_messages::user_message_text(item),
                                                                    attachments);

    chat::contracts::ChatTimelineEntry entry;
    entry.source_order = chat::contracts::TimelineSourceOrder::next_live();
    entry.id = std::move(id);
    entry.text = std::move(text);
    entry.operation_id = std::move(client_id);
    entry.item_id = fields::string_field(item, "id");
    // An entry without images leaves the member unset instead of holding an empty list.
    if (!attachments.empty()) entry.attachments = std::move(attachments);
    entry.timestamp = timestamp;
    entry.kind = chat::contracts::ChatTimelineEntryKind::UserMessage;
    return entry;
}

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::settled
