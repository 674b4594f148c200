// The attachment vocabulary of the chat timeline: the kind of an attachment
// ("image", "video", "file", utils/media/attachment_kind.hpp) and where it came
// from ("pasted", "tool-result", "file"), each written as a JSON string.
#pragma once

#include "error/app_error.hpp"
#include "utils/media/attachment_kind.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovalo::chat::contracts {

enum class ChatTimelineAttachmentSource : std::uint8_t { Pasted, ToolResult, File };
inline constexpr std::array<std::string_view, 3> kChatTimelineAttachmentSourceNames{"pasted", "tool-result", "file"};

constexpr std::string_view to_string(ChatTimelineAttachmentSource source) {
    return kChatTimelineAttachmentSourceNames[static_cast<std::size_t>(source)];
}

std::string to_json_text(ChatTimelineAttachmentKind kind);
nlohmann::json to_json_value(ChatTimelineAttachmentKind kind);
std::string to_json_text(ChatTimelineAttachmentSource source);
nlohmann::json to_json_value(ChatTimelineAttachmentSource source);

// Exactly one of the three strings (or the single-key object with null).
Result<ChatTimelineAttachmentKind> read_attachment_kind(const nlohmann::json& value);

} // namespace tovalo::chat::contracts
