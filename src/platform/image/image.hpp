// Still and animated raster images: format detection by content, header-only
// size reads, ICC and EXIF orientation metadata, decoding with the decoded
// size checked before any pixel buffer exists, resampling and PNG/JPEG
// encoding. Everything works on bytes already in memory and blocks; callers
// run it on the blocking pool.
#pragma once

#include "error/app_error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tovalo::platform::image {

enum class ImageFormat { Png, Jpeg, Gif, WebP, Bmp };

// By magic bytes; none for anything else.
std::optional<ImageFormat> detect_format(std::span<const std::uint8_t> bytes);

// What decoding would produce, read from the header alone.
struct ImageInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
    std::uint8_t channels = 0;
    // Of the stored samples (2 for 16-bit PNG); decoded pixels are 8-bit.
    std::uint8_t bytes_per_sample = 1;
    std::uint64_t decoded_bytes() const {
        return std::uint64_t{width} * height * channels * bytes_per_sample;
    }
};

// 8-bit samples, rows packed top to bottom.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t channels = 0;
    std::vector<std::uint8_t> pixels;
};

// EXIF orientation 1 to 8; 1 is upright.
using Orientation = std::uint8_t;

Result<ImageInfo> read_info(ImageFormat format, std::span<const std::uint8_t> bytes);
// Empty when the image carries none.
Result<std::vector<std::uint8_t>> read_icc_profile(ImageFormat format, std::span<const std::uint8_t> bytes);
// From JPEG APP1, PNG eXIf or WebP EXIF; upright when absent or unreadable.
Result<Orientation> read_orientation(ImageFormat format, std::span<const std::uint8_t> bytes);
// A progressive JPEG with more scans than this is refused while decoding:
// every scan is a pass over the whole image. Encoders write about ten.
inline constexpr int kMaxJpegScans = 64;

// The still image (the first frame of an animation). Refuses, before any pixel
// buffer is allocated, an image whose decoded size is above `max_decoded_bytes`;
// and a GIF frame with more pixels than its canvas.
Result<Image> decode(ImageFormat format, std::span<const std::uint8_t> bytes, std::uint64_t max_decoded_bytes);

// The orientation of a TIFF (EXIF) block; upright when it has none.
Orientation exif_orientation(std::span<const std::uint8_t> tiff);
Image apply_orientation(Image image, Orientation orientation);

// True when the profile is at least 20 bytes and its colour space ("GRAY" or
// "RGB ") matches an image with `channels`.
bool icc_profile_suits(std::span<const std::uint8_t> icc, std::uint8_t channels);

enum class Filter { Triangle, Lanczos3 };
// Separable resampling to exactly width x height (both at least 1).
Image resize(const Image& image, std::uint32_t width, std::uint32_t height, Filter filter);

struct PngOptions {
    bool fast = true;
    bool adaptive_filtering = true;
};
Result<std::vector<std::uint8_t>> encode_png(const Image& image, std::span<const std::uint8_t> icc = {},
                                             PngOptions options = {});
// Grey or RGB; alpha is dropped.
Result<std::vector<std::uint8_t>> encode_jpeg(const Image& image, int quality, std::span<const std::uint8_t> icc = {});

// Frames of a GIF or WebP, each a full-canvas RGBA image composed as the
// format prescribes, one at a time.
class AnimationReader {
public:
    virtual ~AnimationReader();
    virtual std::uint32_t canvas_width() const = 0;
    virtual std::uint32_t canvas_height() const = 0;
    // None when the frames are exhausted.
    virtual Result<std::optional<Image>> next_frame() = 0;
};
// Reads the header; the bytes must outlive the reader.
Result<std::unique_ptr<AnimationReader>> open_animation(ImageFormat format, std::span<const std::uint8_t> bytes);

} // namespace tovalo::platform::image
