// How a pasted item or a finished upload is named in its session's folder,
// and how the raw paste command reads its metadata headers. Plain functions:
// nothing here touches the file system.
#pragma once

#include "error/app_error.hpp"
#include "platform/shell/shell.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::commands::media::images {

// The extension (without the dot) a stored item gets. The file name's last
// path component decides when it holds a "." (the text after the last one,
// lower-cased, even when empty); otherwise the MIME type, matched exactly
// against the known image and video types. VALIDATION_ERROR "Attachment MIME
// type or filename extension is required" or "Unsupported attachment MIME
// type: {}".
Result<std::string> derive_extension(const std::optional<std::string>& file_name,
                                     const std::optional<std::string>& mime_type);

// "tovalo-video" for a MIME type that begins with "video/", else "tovalo-image".
std::string_view attachment_prefix(const std::optional<std::string>& mime_type);

// "{prefix}-{epoch ms}-{uuid v4}.{extension}": a new name on every call.
std::string build_attachment_filename(std::string_view extension, const std::optional<std::string>& mime_type);

// "tovalo-upload-{safe upload id, fallback "upload"}.{extension}": the same
// name for every finish of one upload.
std::string build_upload_filename(std::string_view upload_id, std::string_view extension);

// The header's value trimmed, when it is present, holds only visible ASCII
// (0x20 to 0x7E) and horizontal tabs, and is not blank; else VALIDATION_ERROR
// "Missing {name} header".
Result<std::string> image_request_header(const platform::shell::IpcHeaders& headers, std::string_view name);
// The same reading, with nothing where the required form fails.
std::optional<std::string> optional_image_request_header(const platform::shell::IpcHeaders& headers,
                                                         std::string_view name);

// The path as text; FILE_SYSTEM_ERROR "Attachment path contained invalid
// UTF-8" when it is not valid UTF-8.
Result<std::string> path_as_string(const std::filesystem::path& path);

// A path as error texts show it: in double quotes, special characters escaped.
std::string quoted_path(const std::filesystem::path& path);

} // namespace tovalo::commands::media::images
