/*
 * Decides in which format, size and quality a phone gets media, and refuses sources that cannot be
 * served. Rendition choices depend on the purpose and the source's MIME type; stream choices
 * depend on the target platform, the MIME type and the file's extension. The functions share no
 * changing state and open no file, so they need no order of calls among themselves. MIME types are
 * compared exactly as given, while extensions and the platform name are lowered first.
 */
#include "remote_api/handlers/files/media/media_formats.hpp"

#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tovalo::remote_api::handlers::files::media {

namespace {

// Indexed by the enumerator's value in purpose_name and handed to the JSON reader as well, so the
// order must stay that of FileMediaRenditionPurpose: Display has value 2 and gives "display".
constexpr std::array<std::string_view, 3> kPurposeNames{"thumbnail", "inline", "display"};

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), platform::text::ascii_lower);
    return out;
}

// The path's extension in ASCII lower case; none when absent, empty or not UTF-8.
std::optional<std::string> lowered_extension(const std::filesystem::path& path) {
    const std::string extension = path.extension().native();
    // A name such as "clip." yields just the dot, size 1, and counts as having no extension.
    // ".mp4" alone has none either, since std::filesystem takes a leading dot as part of the stem.
    if (extension.size() <= 1 || !platform::text::is_valid_utf8(extension)) return std::nullopt;
    return ascii_lowered(std::string_view(extension).substr(1));
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> values) {
    return std::ranges::find(values, value) != values.end();
}

// Case matters: "Image/png" does not match "image/". The prefixes passed here are six characters
// long, so the bare "image/" is the shortest text that passes.
bool has_media_prefix(std::string_view mime, std::string_view prefix) {
    return mime.size() >= 6 && mime.starts_with(prefix);
}

} // namespace

std::string_view purpose_name(FileMediaRenditionPurpose purpose) { return kPurposeNames[static_cast<std::size_t>(purpose)]; }

std::uint32_t purpose_size_bound(FileMediaRenditionPurpose purpose) {
    switch (purpose) {
    case FileMediaRenditionPurpose::Thumbnail: return 480;
    case FileMediaRenditionPurpose::Inline: return 1280;
    case FileMediaRenditionPurpose::Display: return 4096;
    }
    // Reached only by a value outside the enumerators, which then gets the smallest bound.
    return 480;
}

// On ffmpeg's scale a lower number means better quality, so the values fall as the size bound
// grows.
std::uint8_t purpose_jpeg_quality_value(FileMediaRenditionPurpose purpose) {
    switch (purpose) {
    case FileMediaRenditionPurpose::Thumbnail: return 5;
    case FileMediaRenditionPurpose::Inline: return 3;
    case FileMediaRenditionPurpose::Display: return 2;
    }
    return 5;
}

Result<FileMediaRenditionPurpose> read_purpose(const nlohmann::json& value) {
    return platform::json::read_enum<FileMediaRenditionPurpose>(value, kPurposeNames);
}

std::string_view format_extension(MediaRenditionOutputFormat format) {
    switch (format) {
    case MediaRenditionOutputFormat::Jpeg: return "jpg";
    case MediaRenditionOutputFormat::M4a: return "m4a";
    case MediaRenditionOutputFormat::Png: return "png";
    }
    return "jpg";
}

std::string_view format_mime_type(MediaRenditionOutputFormat format) {
    switch (format) {
    case MediaRenditionOutputFormat::Jpeg: return "image/jpeg";
    case MediaRenditionOutputFormat::M4a: return "audio/mp4";
    case MediaRenditionOutputFormat::Png: return "image/png";
    }
    return "image/jpeg";
}

std::expected<void, RpcError> ensure_supported_media_rendition_source(const std::optional<std::string>& mime_type) {
    if (!mime_type)
        return std::unexpected(RpcError::invalid_params("Media rendition source must have an image, audio, or video MIME type"));
    if (has_media_prefix(*mime_type, "image/") || has_media_prefix(*mime_type, "video/") ||
        has_media_prefix(*mime_type, "audio/"))
        return {};
    return std::unexpected(RpcError::invalid_params("Media rendition source must be an image, audio, or video"));
}

MediaRenditionOutputFormat media_rendition_output_format(FileMediaRenditionPurpose purpose,
                                                         const std::optional<std::string>& mime_type) {
    // A missing MIME type never equals the literal and falls through to JPEG. So does an SVG asked
    // for as a thumbnail.
    if (purpose != FileMediaRenditionPurpose::Thumbnail && mime_type == "image/svg+xml")
        return MediaRenditionOutputFormat::Png;
    if (mime_type && has_media_prefix(*mime_type, "audio/")) return MediaRenditionOutputFormat::M4a;
    // Video ends here too: its rendition is a JPEG picture, not a clip.
    return MediaRenditionOutputFormat::Jpeg;
}

std::string stream_format_extension(MediaStreamOutputFormat format, const std::filesystem::path& source) {
    switch (format) {
    case MediaStreamOutputFormat::M4a: return "m4a";
    case MediaStreamOutputFormat::Mp4: return "mp4";
    case MediaStreamOutputFormat::Passthrough: break;
    }
    // Passthrough keeps the source's own extension, so "Clip.MOV" gives "mov" and "clip" gives
    // "bin".
    return lowered_extension(source).value_or("bin");
}

std::expected<MediaStreamOutputFormat, RpcError> media_stream_output_format(const std::filesystem::path& source,
                                                                           std::string_view mime_type,
                                                                           std::string_view target_platform) {
    // Only the comparison uses the cleaned name, so " iOS " is accepted; the refusal below quotes
    // the text as it came.
    const std::string platform = ascii_lowered(utils::text::trim(target_platform));
    if (platform == "android") return MediaStreamOutputFormat::Passthrough;
    if (platform != "ios")
        return std::unexpected(RpcError::invalid_params(fmt::format("Unsupported targetPlatform '{}'", target_platform)));
    const auto ext = lowered_extension(source).value_or("");
    if (has_media_prefix(mime_type, "audio/")) {
        // Either sign is enough: a file named "song.mp3" passes as it is even when its type is
        // "audio/ogg", while "song.ogg" with that type becomes M4A.
        if (one_of(mime_type, {"audio/mp4", "audio/aac", "audio/x-m4a", "audio/mpeg", "audio/wav", "audio/x-wav"}) ||
            one_of(ext, {"mp3", "m4a", "aac", "wav"}))
            return MediaStreamOutputFormat::Passthrough;
        return MediaStreamOutputFormat::M4a;
    }
    if (has_media_prefix(mime_type, "video/")) {
        if (one_of(mime_type, {"video/mp4", "video/quicktime", "video/x-m4v"}) || one_of(ext, {"mp4", "mov", "m4v"}))
            return MediaStreamOutputFormat::Passthrough;
        return MediaStreamOutputFormat::Mp4;
    }
    // Types other than audio and video are not refused here; a caller that wants only those must
    // check first.
    return MediaStreamOutputFormat::Passthrough;
}

std::expected<void, RpcError> ensure_media_stream_transcode_is_bounded(const struct stat& metadata,
                                                                       bool needs_conversion) {
    // The limit itself still passes: 268,435,456 bytes are converted, one byte more is refused.
    // The message divides by 1,048,576 and so reads 256 MB.
    if (needs_conversion && static_cast<std::uint64_t>(metadata.st_size) > kMaxTranscodeSourceBytes)
        return std::unexpected(RpcError::invalid_params(fmt::format(
            "This media file needs conversion before mobile streaming and is too large to transcode on demand. "
            "Limit: {} MB.",
            kMaxTranscodeSourceBytes / 1'048'576)));
    return {};
}

} // namespace tovalo::remote_api::handlers::files::media
