#include "commands/filesystem/content/file_previews.hpp"

#include "platform/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace tovalo::commands::filesystem::content {

namespace {

using Row = std::pair<std::string_view, std::string_view>; // extension, MIME type

constexpr std::array kImage{Row{"jpg", "image/jpeg"}, Row{"jpeg", "image/jpeg"}, Row{"png", "image/png"},
                            Row{"gif", "image/gif"},  Row{"bmp", "image/bmp"},   Row{"svg", "image/svg+xml"},
                            Row{"webp", "image/webp"}, Row{"heic", "image/heic"}, Row{"heif", "image/heif"}};
constexpr std::array kPdf{Row{"pdf", "application/pdf"}};
constexpr std::array kDocument{
    Row{"rtf", "application/rtf"},
    Row{"doc", "application/msword"},
    Row{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    Row{"docm", "application/vnd.ms-word.document.macroenabled.12"},
    Row{"xls", "application/vnd.ms-excel"},
    Row{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    Row{"xlsm", "application/vnd.ms-excel.sheet.macroenabled.12"},
    Row{"ppt", "application/vnd.ms-powerpoint"},
    Row{"pps", "application/vnd.ms-powerpoint"},
    Row{"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    Row{"pptm", "application/vnd.ms-powerpoint.presentation.macroenabled.12"},
    Row{"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    Row{"odt", "application/vnd.oasis.opendocument.text"},
    Row{"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    Row{"odp", "application/vnd.oasis.opendocument.presentation"},
    Row{"key", "application/x-iwork-keynote-sffkey"},
    Row{"keynote", "application/x-iwork-keynote-sffkey"},
    Row{"pages", "application/x-iwork-pages-sffpages"},
    Row{"numbers", "application/x-iwork-numbers-sffnumbers"}};
constexpr std::array kAudio{Row{"mp3", "audio/mpeg"}, Row{"m4a", "audio/mp4"}, Row{"aac", "audio/aac"},
                            Row{"wav", "audio/wav"},  Row{"ogg", "audio/ogg"}, Row{"oga", "audio/ogg"},
                            Row{"flac", "audio/flac"}, Row{"opus", "audio/opus"}};
constexpr std::array kVideo{Row{"mp4", "video/mp4"},       Row{"mov", "video/quicktime"}, Row{"m4v", "video/x-m4v"},
                            Row{"avi", "video/x-msvideo"}, Row{"mpg", "video/mpeg"},      Row{"mpeg", "video/mpeg"},
                            Row{"wmv", "video/x-ms-wmv"},  Row{"flv", "video/x-flv"},     Row{"mkv", "video/x-matroska"},
                            Row{"3gp", "video/3gpp"},      Row{"3gpp", "video/3gpp"},     Row{"webm", "video/webm"}};

struct Block {
    FilePreviewKind kind;
    std::span<const Row> rows;
    std::string_view other;
};

const std::array<Block, 5>& blocks() {
    static const std::array<Block, 5> all{Block{FilePreviewKind::Image, kImage, "image/*"},
                                          Block{FilePreviewKind::Pdf, kPdf, "application/pdf"},
                                          Block{FilePreviewKind::Document, kDocument, "application/octet-stream"},
                                          Block{FilePreviewKind::Audio, kAudio, "audio/*"},
                                          Block{FilePreviewKind::Video, kVideo, "video/*"}};
    return all;
}

// The extension of the last component, ASCII-lower-cased; none without one or
// when it is not valid UTF-8.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!platform::text::is_valid_utf8(ext)) return std::nullopt;
    std::ranges::transform(ext, ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return ext;
}

} // namespace

std::string_view to_string(FilePreviewKind kind) {
    switch (kind) {
    case FilePreviewKind::Audio: return "audio";
    case FilePreviewKind::Document: return "document";
    case FilePreviewKind::Image: return "image";
    case FilePreviewKind::Pdf: return "pdf";
    case FilePreviewKind::Video: return "video";
    }
    return "image";
}

std::optional<FilePreviewPurpose> parse_file_preview_purpose(std::string_view text) {
    if (text == "full") return FilePreviewPurpose::Full;
    if (text == "inline") return FilePreviewPurpose::Inline;
    if (text == "thumbnail") return FilePreviewPurpose::Thumbnail;
    return std::nullopt;
}

std::optional<FilePreviewKind> infer_file_preview_kind(const std::filesystem::path& path) {
    const auto ext = extension_of(path);
    if (!ext) return std::nullopt;
    for (const auto& block : blocks())
        if (std::ranges::any_of(block.rows, [&](const Row& row) { return row.first == *ext; })) return block.kind;
    return std::nullopt;
}

std::string_view file_preview_mime_type(FilePreviewKind kind, const std::filesystem::path& path) {
    const auto ext = extension_of(path);
    for (const auto& block : blocks()) {
        if (block.kind != kind) continue;
        if (ext)
            for (const auto& row : block.rows)
                if (row.first == *ext) return row.second;
        return block.other;
    }
    return "application/octet-stream";
}

} // namespace tovalo::commands::filesystem::content
