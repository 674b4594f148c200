// What a Codex "userMessage" item holds for the timeline: its text parts and
// its images. Codex writes an "<image path=...>" tag into the text for every
// image sent along; the tags of images shown as attachments, and of absolute
// paths, are taken out of the text so the row does not show them twice.
#pragma once

#include "chat/contracts/timeline.hpp"

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::history::timeline::items::thread_items::user_messages {

// Trimmed, stripped of quotes and backticks at both ends, backslashes as
// "/", leading "./" removed as often as it repeats (possibly empty).
std::string normalize_path_token(std::string_view text);

// The images of "content" in order: an "image" part by its "url", a
// "localImage" part by its "path". Each has the id "{entry id}-attachment-{n}",
// n the part's position among all parts.
std::vector<chat::contracts::ChatTimelineAttachment> user_message_attachments_from_app_server_item(
    const nlohmann::json& item, std::string_view entry_id);

// The "text" of every content part that has one, joined with line feeds.
std::string user_message_text(const nlohmann::json& item);

// The text without the image tags whose path is one of the attachments, is
// absolute or starts with a drive letter, and without stray "<image>" and
// "</image>". Tags of other relative paths stay as written.
std::string without_attachment_image_tags(std::string_view text,
                                          std::span<const chat::contracts::ChatTimelineAttachment> attachments);

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::user_messages
