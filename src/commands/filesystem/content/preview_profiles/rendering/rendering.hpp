// Bounded PNG and JPEG renditions of a source snapshot. The decoded size is
// checked before any pixel is decoded; the rendition is encoded in memory and
// written only when complete.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace tovalo::commands::filesystem::content::preview_profiles::rendering {

// Decoded still images above this many bytes are refused.
inline constexpr std::uint64_t kMaxDecodedPixelBytes = 201'326'592;
// Sources above this many bytes are refused before they are decoded (what a
// decoder does grows with the bytes: frames, scans), and read no further.
inline constexpr std::uint64_t kMaxSourceBytes = 67'108'864;

struct DecodedPixelsTooLarge {
    std::uint64_t bytes = 0;
};
// `AppError` is a failure passed on unchanged.
using PreviewRenditionError = std::variant<AppError, DecodedPixelsTooLarge>;

// The whole file, or the system's error text; a file above kMaxSourceBytes
// is an error too.
std::expected<std::vector<std::uint8_t>, std::string> read_source_bytes(const std::filesystem::path& path);

// Blocking.
std::expected<std::vector<std::uint8_t>, PreviewRenditionError> render_png(const std::filesystem::path& source,
                                                                           std::uint16_t bound);
std::expected<std::vector<std::uint8_t>, PreviewRenditionError> render_jpeg(const std::filesystem::path& source,
                                                                            std::uint16_t bound);

platform::async::Task<Result<void>> render_png_preview(std::filesystem::path source, std::filesystem::path destination,
                                                       std::uint16_t bound);
platform::async::Task<Result<void>> render_jpeg_preview(std::filesystem::path source, std::filesystem::path destination,
                                                        std::uint16_t bound);

} // namespace tovalo::commands::filesystem::content::preview_profiles::rendering
