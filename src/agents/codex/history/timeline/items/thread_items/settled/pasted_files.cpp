/*
 * Rewrites entries after projection, once it is known which session storage they belong to. Each
 * entry is either a user message whose attachments are renamed, a viewed image that is rebuilt as
 * a tool activity, or left alone. Entries are replaced in their slots, so the list keeps its
 * length and order.
 */
#include "agents/codex/history/timeline/items/thread_items/settled/pasted_files.hpp"

#include "agents/codex/history/timeline/items/thread_items/builders.hpp"

namespace tovalo::agents::codex::history::timeline::items::thread_items::settled {

using chat::contracts::ChatTimelineAttachmentSource;
using chat::contracts::ChatTimelineEntry;
using chat::contracts::ChatTimelineEntryKind;
using chat::presentation::content::files::path_resolver::SessionStorage;

namespace {

// The size test also guards the calls to front(), here and in view_image_activity, which relies on
// this check having passed.
bool is_viewed_stored_image(const ChatTimelineEntry& entry, const SessionStorage& storage) {
    if (entry.kind != ChatTimelineEntryKind::AgentReply || !entry.attachments || entry.attachments->size() != 1) {
        return false;
    }
    const auto& attachment = entry.attachments->front();
    return attachment.source == ChatTimelineAttachmentSource::ToolResult &&
           storage.place(attachment.path) == SessionStorage::Place::Inside;
}

// `attachment` refers into `entry`, so its path and kind are read while the entry still holds
// them; the later moves take only the item id and turn.
ChatTimelineEntry view_image_activity(ChatTimelineEntry entry) {
    const auto& attachment = entry.attachments->front();
    ChatTimelineEntry converted = builders::build_activity_entry_with_tool_call_id(
        entry.id, entry.timestamp, chat::contracts::ChatTimelineActivityKind::ToolOutput, "", std::nullopt,
        std::string(), std::nullopt);
    chat::contracts::ChatTimelineTool tool;
    tool.tool_name = std::string("view_image");
    tool.file_path = attachment.path;
    tool.source_path = attachment.path;
    tool.attachment_kind = attachment.kind;
    tool.codex_kind = chat::contracts::CodexToolKind::ViewImage;
    converted.activity->tool = std::move(tool);
    // Overwrites the order the new entry was built with, so the activity stays where the message
    // stood.
    converted.source_order = entry.source_order;
    converted.item_id = std::move(entry.item_id);
    converted.turn = std::move(entry.turn);
    return converted;
}

} // namespace

void pasted_files(std::vector<ChatTimelineEntry>& entries, const std::optional<SessionStorage>& storage) {
    if (!storage || entries.empty()) return;
    for (auto& entry : entries) {
        if (entry.kind == ChatTimelineEntryKind::UserMessage && entry.attachments) {
            storage->name_pasted_attachments(*entry.attachments);
        } else if (is_viewed_stored_image(entry, *storage)) {
            entry = view_image_activity(std::move(entry));
        }
    }
}

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::settled
