// The kind of a chat timeline attachment, written in JSON as "image",
// "video" or "file".
#pragma once

#include <optional>
#include <string_view>

namespace tovalo::chat::contracts {

enum class ChatTimelineAttachmentKind { Image, Video, File };

constexpr std::string_view to_string(ChatTimelineAttachmentKind kind) {
    switch (kind) {
    case ChatTimelineAttachmentKind::Image:
        return "image";
    case ChatTimelineAttachmentKind::Video:
        return "video";
    case ChatTimelineAttachmentKind::File:
        return "file";
    }
    return "file";
}

constexpr std::optional<ChatTimelineAttachmentKind> parse_attachment_kind(std::string_view text) {
    if (text == "image") return ChatTimelineAttachmentKind::Image;
    if (text == "video") return ChatTimelineAttachmentKind::Video;
    if (text == "file") return ChatTimelineAttachmentKind::File;
    return std::nullopt;
}

} // namespace tovalo::chat::contracts
