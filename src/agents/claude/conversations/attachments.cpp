/*
 * Reads each element of a message's attachment list by itself and skips those that do not read, so
 * one bad element does not cost the message its other attachments.
 */
#include "agents/claude/conversations/attachments.hpp"

#include "platform/json/json.hpp"

namespace tovalo::agents::claude::conversations {

using chat::contracts::ChatTimelineAttachment;

std::vector<ChatTimelineAttachment> user_attachments(const nlohmann::json& list) {
    std::vector<ChatTimelineAttachment> out;
    if (!list.is_array()) return out;
    for (const auto& element : list) {
        // Objects and arrays alone can hold a record; texts, numbers and nulls are passed over
        // before the reader is tried.
        if (!element.is_object() && !element.is_array()) continue;
        auto sent = chat::contracts::read_sent_attachment(element);
        if (!sent) continue;
        ChatTimelineAttachment attachment;
        attachment.path = std::move(sent->path);
        attachment.name = std::move(sent->name);
        attachment.mime_type = std::move(sent->mime_type);
        attachment.kind = sent->kind;
        attachment.source = chat::contracts::ChatTimelineAttachmentSource::Pasted;
        out.push_back(std::move(attachment));
    }
    return out;
}

} // namespace tovalo::agents::claude::conversations
