/*
 * Derives names and metadata for stored attachments. An extension comes from the file name if that
 * has one, else from the MIME type through a fixed table. Names are built either from the time and
 * a UUID or from an upload id. Header values are filtered and trimmed before use, and the required
 * form of the lookup is the optional one with absence turned into an error.
 */
#include "commands/media/images/naming.hpp"

#include "commands/media/images/pasted_files.hpp"
#include "error/app_error.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tovalo::commands::media::images {

namespace {

// Exact, case-sensitive matches on the whole value: a type with parameters or
// in capitals names nothing here.
constexpr std::pair<std::string_view, std::string_view> kMimeExtensions[] = {
    {"image/png", "png"},        {"image/gif", "gif"},       {"image/bmp", "bmp"},
    {"image/jpeg", "jpg"},       {"image/heic", "heic"},     {"image/heif", "heif"},
    {"image/webp", "webp"},      {"image/svg+xml", "svg"},   {"video/mp4", "mp4"},
    {"video/webm", "webm"},      {"video/x-m4v", "m4v"},     {"video/quicktime", "mov"},
    {"video/x-msvideo", "avi"},  {"video/x-matroska", "mkv"},
};

// Bytes of 0x80 and above fail on either kind of platform: as a signed char they are negative, as
// an unsigned one they exceed 0x7e.
bool usable_header_byte(char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }

// Blanks inside the text stay. The result is a view into the caller's text and must not outlive
// it.
std::string_view trim_ascii_blanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

} // namespace

// The file name wins over the MIME type: "scan.tar.PNG" gives "png" whatever type is sent. The
// extension is returned without being looked up in the table, which serves only the MIME route.
Result<std::string> derive_extension(const std::optional<std::string>& file_name,
                                     const std::optional<std::string>& mime_type) {
    if (file_name) {
        std::string_view last = *file_name;
        // Cutting at the last slash keeps a dot in a folder name from counting: "v1.2/photo" has
        // no extension and falls through to the MIME type.
        if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
        if (const auto dot = last.rfind('.'); dot != std::string_view::npos) {
            std::string extension(last.substr(dot + 1));
            for (char& c : extension) c = platform::text::ascii_lower(c);
            return extension;
        }
    }
    if (!mime_type) return Err(AppError::validation_error("Attachment MIME type or filename extension is required"));
    for (const auto& [type, extension] : kMimeExtensions) {
        if (*mime_type == type) return std::string(extension);
    }
    // The type is text from the page, so it is capped before it goes into the message.
    return Err(AppError::validation_error(fmt::format("Unsupported attachment MIME type: {}", error::cap_input(*mime_type))));
}

// Only the MIME type decides; without one the image prefix is used.
std::string_view attachment_prefix(const std::optional<std::string>& mime_type) {
    return mime_type && mime_type->starts_with("video/") ? "tovalo-video" : "tovalo-image";
}

std::string build_attachment_filename(std::string_view extension, const std::optional<std::string>& mime_type) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A system clock set before 1970 would give a negative number, so it is raised to 0. The UUID
    // keeps two attachments of the same millisecond apart.
    const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    return fmt::format("{}-{}-{}.{}", attachment_prefix(mime_type), ms, utils::ids::new_v4_uuid(), extension);
}

// No time or random part is added here, so the name is tied to the upload id and the extension
// alone.
std::string build_upload_filename(std::string_view upload_id, std::string_view extension) {
    return fmt::format("tovalo-upload-{}.{}", safe_storage_component(upload_id, "upload"), extension);
}

Result<std::string> image_request_header(const platform::shell::IpcHeaders& headers, std::string_view name) {
    auto value = optional_image_request_header(headers, name);
    // A header that is present but blank, or that holds an unusable byte, is reported as missing
    // too.
    if (!value) return Err(AppError::validation_error(fmt::format("Missing {} header", name)));
    return std::move(*value);
}

std::optional<std::string> optional_image_request_header(const platform::shell::IpcHeaders& headers,
                                                         std::string_view name) {
    const auto raw = platform::shell::find_header(headers, name);
    if (!raw) return std::nullopt;
    // One unusable byte drops the whole value; nothing is stripped or replaced. The test runs
    // before the trimming, so a line break at the end also makes the value none.
    for (char c : *raw) {
        if (!usable_header_byte(c)) return std::nullopt;
    }
    const auto trimmed = trim_ascii_blanks(*raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<std::string> path_as_string(const std::filesystem::path& path) {
    // Invalid bytes are an error, not replaced, because a changed path would no longer name the
    // stored file.
    if (!platform::text::is_valid_utf8(path.native()))
        return Err(AppError::file_system_error("Attachment path contained invalid UTF-8"));
    return path.native();
}

// Paths here carry the page's session id and names: quoted capped.
std::string quoted_path(const std::filesystem::path& path) { return error::quote_input(path.native()); }

} // namespace tovalo::commands::media::images
