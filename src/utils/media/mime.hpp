// MIME types, file extensions and the three attachment kinds.
#pragma once

#include "utils/media/attachment_kind.hpp"

#include <optional>
#include <string_view>

namespace tovalo::utils::media {

using chat::contracts::ChatTimelineAttachmentKind;

// Image for "image/...", video for "video/...", file otherwise (audio
// included); compared after trimming and ASCII lower-casing.
ChatTimelineAttachmentKind media_kind_from_mime(std::string_view mime);

// The extension (no dot) of a known MIME type; parameters such as
// ";charset=..." are not removed, so such a text finds none.
std::optional<std::string_view> extension_from_media_mime(std::string_view mime);

// The MIME type of a known extension (no leading dot; ".jpg" finds none).
std::optional<std::string_view> infer_media_mime_from_extension(std::optional<std::string_view> extension);

} // namespace tovalo::utils::media
