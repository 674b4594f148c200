// What a phone gets instead of a media file it cannot take as it is: the three
// rendition purposes with their size bounds and qualities, the rendition
// formats, and the container of a phone media stream.
#pragma once

#include "remote_api/error.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::remote_api::handlers::files::media {

enum class FileMediaRenditionPurpose { Thumbnail, Inline, Display };

// "thumbnail", "inline", "display": the JSON value and the cache name.
std::string_view purpose_name(FileMediaRenditionPurpose purpose);
// The longer side's bound in pixels: 480, 1280, 4096.
std::uint32_t purpose_size_bound(FileMediaRenditionPurpose purpose);
// ffmpeg's "-q:v" for the purpose: 5, 3, 2.
std::uint8_t purpose_jpeg_quality_value(FileMediaRenditionPurpose purpose);
// The JSON value, exactly; anything else is a decode failure.
Result<FileMediaRenditionPurpose> read_purpose(const nlohmann::json& value);

enum class MediaRenditionOutputFormat { Jpeg, M4a, Png };

std::string_view format_extension(MediaRenditionOutputFormat format);
std::string_view format_mime_type(MediaRenditionOutputFormat format);

// Image, video or audio types only ("image/", "video/", "audio/", exactly).
std::expected<void, RpcError> ensure_supported_media_rendition_source(const std::optional<std::string>& mime_type);

// PNG for an SVG drawn "inline" or "display", M4A for audio, JPEG otherwise.
MediaRenditionOutputFormat media_rendition_output_format(FileMediaRenditionPurpose purpose,
                                                         const std::optional<std::string>& mime_type);

enum class MediaStreamOutputFormat { Passthrough, M4a, Mp4 };

// The stream file's extension: the source's own (ASCII lower case, "bin"
// when it has none or none in UTF-8) for Passthrough, "m4a" or "mp4".
std::string stream_format_extension(MediaStreamOutputFormat format, const std::filesystem::path& source);

// "android" passes the file as it is; "ios" converts what its player cannot
// take. The platform is trimmed and ASCII lower-cased; any other is refused
// with "Unsupported targetPlatform '{}'" naming it as received.
std::expected<MediaStreamOutputFormat, RpcError> media_stream_output_format(const std::filesystem::path& source,
                                                                           std::string_view mime_type,
                                                                           std::string_view target_platform);

inline constexpr std::uint64_t kMaxTranscodeSourceBytes = 268'435'456;

// A conversion of a source above 256 MiB is refused; a passthrough of any size passes.
std::expected<void, RpcError> ensure_media_stream_transcode_is_bounded(const struct stat& metadata,
                                                                       bool needs_conversion);

} // namespace tovalo::remote_api::handlers::files::media
