// Which kind of preview a file gets, by its extension alone, and the MIME type
// the interface is told. No file is opened here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::commands::filesystem::content {

enum class FilePreviewPurpose { Full, Inline, Thumbnail };
enum class FilePreviewKind { Audio, Document, Image, Pdf, Video };

std::string_view to_string(FilePreviewKind kind);
// "full", "inline", "thumbnail"; none for any other text.
std::optional<FilePreviewPurpose> parse_file_preview_purpose(std::string_view text);

std::optional<FilePreviewKind> infer_file_preview_kind(const std::filesystem::path& path);
std::string_view file_preview_mime_type(FilePreviewKind kind, const std::filesystem::path& path);

} // namespace tovalo::commands::filesystem::content
