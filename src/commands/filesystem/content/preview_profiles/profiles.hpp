// What the preview asset cache publishes for a source and a purpose: the
// source's own bytes, or a PNG or JPEG rendition bounded for the purpose.
#pragma once

#include "commands/filesystem/content/file_previews.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tovalo::commands::filesystem::content::preview_profiles {

struct OriginalProfile {};
struct AnimatedOriginalProfile {
    std::string name;
    std::string mime_type;
};
struct UnsupportedRasterProfile {};
struct JpegProfile {
    std::uint16_t max_edge = 0;
    std::string name;
};
struct PngProfile {
    std::uint16_t max_edge = 0;
    std::string name;
};
using PreviewProfile =
    std::variant<OriginalProfile, AnimatedOriginalProfile, UnsupportedRasterProfile, JpegProfile, PngProfile>;

// "original", "unsupported-raster" or the profile's own name.
std::string_view profile_name(const PreviewProfile& profile);
// The asset's MIME type: renditions and animated originals only.
std::optional<std::string> profile_mime_type(const PreviewProfile& profile);

// Largest edge of a rendition: 2560, 1280 or 480.
std::uint16_t purpose_bound(FilePreviewPurpose purpose);
// `label` is "full", "inline", "thumbnail" or one of them followed by "-raster".
PngProfile png_profile(std::uint16_t bound, std::string_view label);

bool is_jpeg(const std::filesystem::path& path);
bool is_png(const std::filesystem::path& path);
bool is_static_raster(const std::filesystem::path& path);
bool is_unsupported_raster(const std::filesystem::path& path);
bool requires_image_rendition_permit(const std::filesystem::path& path);
// Lower-case ASCII letters and digits of the extension, at most 16.
std::optional<std::string> sanitized_preview_extension(const std::filesystem::path& path);

std::pair<std::uint32_t, std::uint32_t> bounded_dimensions(std::uint32_t width, std::uint32_t height,
                                                           std::uint16_t bound);

// Blocking: decodes a GIF or WebP snapshot frame by frame.
Result<PreviewProfile> classify_animation(const std::filesystem::path& snapshot, FilePreviewPurpose purpose,
                                          bool webp);
platform::async::Task<Result<PreviewProfile>> select_animated_profile(std::filesystem::path snapshot,
                                                                      FilePreviewPurpose purpose, bool webp);
// Only the source's extension is examined; GIF and WebP are read from the snapshot.
platform::async::Task<Result<PreviewProfile>> select_preview_profile(std::filesystem::path source,
                                                                     std::filesystem::path snapshot,
                                                                     FilePreviewPurpose purpose);

} // namespace tovalo::commands::filesystem::content::preview_profiles
