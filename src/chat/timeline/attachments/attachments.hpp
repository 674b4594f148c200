// Images of timeline rows: an agent reports one as a file path or inline as a
// data URL. Inline images are stored as files in the per-user temporary
// folder "tovalo-chat-inline-attachments", named by the hash of the URL, so
// that the interface can show them by path.
#pragma once

#include "chat/contracts/attachment_kind.hpp"
#include "chat/contracts/timeline.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovalo::chat::timeline::attachments {

inline constexpr std::string_view kInlineAttachmentFolderName = "tovalo-chat-inline-attachments";

// The folder inline images go to, created 0700 inside the program's private
// temporary folder; none when it cannot be made private.
std::optional<std::filesystem::path> inline_attachment_folder();

// A data URL with ";base64" in its header becomes a file "{hash}.{extension}"
// (written once, reused while it is a regular file of ours) and an attachment
// named "{fallback name}.{extension}"; any other text is taken as a file path.
// None for an empty source, a data URL without "," or ";base64", bad base64,
// or a file that cannot be written.
std::optional<contracts::ChatTimelineAttachment> build_image_attachment(std::string_view source,
                                                                        std::string_view fallback_name,
                                                                        contracts::ChatTimelineAttachmentSource origin);

// Image or video by the path's extension, file for anything else.
contracts::ChatTimelineAttachmentKind attachment_kind_of_path(std::string_view path);

} // namespace tovalo::chat::timeline::attachments
