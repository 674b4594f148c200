// The three attachment kinds ("image", "video", "file"), which the MIME rules
// of utils/media give a file. The kind belongs to the chat timeline's
// vocabulary, so it keeps the chat contracts' namespace; its JSON forms are
// in chat/contracts/attachment_kind.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovalo::chat::contracts {

enum class ChatTimelineAttachmentKind : std::uint8_t { Image, Video, File };
inline constexpr std::array<std::string_view, 3> kChatTimelineAttachmentKindNames{"image", "video", "file"};

constexpr std::string_view to_string(ChatTimelineAttachmentKind kind) {
    return kChatTimelineAttachmentKindNames[static_cast<std::size_t>(kind)];
}

constexpr std::optional<ChatTimelineAttachmentKind> parse_attachment_kind(std::string_view text) {
    for (std::size_t i = 0; i < kChatTimelineAttachmentKindNames.size(); ++i) {
        if (kChatTimelineAttachmentKindNames[i] == text) return static_cast<ChatTimelineAttachmentKind>(i);
    }
    return std::nullopt;
}

} // namespace tovalo::chat::contracts
