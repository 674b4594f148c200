/*
 * Recognises image formats by their first bytes and routes each request to the codec for the given
 * format. Callers pass the format themselves, normally from detect_format, and the codec still
 * validates the bytes. GIF has no still decoder of its own, so decode() checks its canvas size and
 * then takes the first animation frame. The metadata helpers work apart from the codecs:
 * exif_orientation yields a value from 1 to 8 that apply_orientation turns into a pixel
 * rearrangement.
 */
#include "platform/image/image.hpp"

#include "platform/image/codecs.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace tovalo::platform::image {

namespace detail {

AppError decoded_size_refused(std::uint64_t needed, std::uint64_t limit) {
    return AppError::processing(fmt::format("image needs {} bytes of decoded pixels, above the limit of {}", needed, limit));
}

// Tests by division, because the product itself could wrap. With a 32-bit size_t and size 4, the
// largest count accepted is 4294967295 / 4 = 1073741823. A size of 0 skips the division and gives
// 0 bytes.
Result<std::size_t> buffer_size(std::uint64_t count, std::uint64_t size) {
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size)
        return Err(AppError::processing("image is too large to hold in memory"));
    return static_cast<std::size_t>(count * size);
}

} // namespace detail

AnimationReader::~AnimationReader() = default;

std::optional<ImageFormat> detect_format(std::span<const std::uint8_t> bytes) {
    // Compares after the length check, so input shorter than the magic is a mismatch and not a
    // read past the end.
    auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return bytes.size() >= at + magic.size() && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (starts("\xff\xd8\xff")) return ImageFormat::Jpeg;
    if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::Gif;
    // RIFF is a container shared with other kinds of file; the tag at offset 8, after the 4-byte
    // length, tells WebP apart.
    if (starts("RIFF") && starts("WEBP", 8)) return ImageFormat::WebP;
    if (starts("BM")) return ImageFormat::Bmp;
    return std::nullopt;
}

Result<ImageInfo> read_info(ImageFormat format, std::span<const std::uint8_t> bytes) {
    switch (format) {
    case ImageFormat::Png: return detail::png_info(bytes);
    case ImageFormat::Jpeg: return detail::jpeg_info(bytes);
    case ImageFormat::Gif: return detail::gif_info(bytes);
    case ImageFormat::WebP: return detail::webp_info(bytes);
    case ImageFormat::Bmp: return detail::bmp_info(bytes);
    }
    return Err(AppError::processing("unknown image format"));
}

Result<std::vector<std::uint8_t>> read_icc_profile(ImageFormat format, std::span<const std::uint8_t> bytes) {
    switch (format) {
    case ImageFormat::Png: return detail::png_icc(bytes);
    case ImageFormat::Jpeg: return detail::jpeg_icc(bytes);
    case ImageFormat::WebP: return detail::webp_icc(bytes);
    // No profile is read for these two formats, and the empty result is a success, not an error.
    case ImageFormat::Gif:
    case ImageFormat::Bmp: return std::vector<std::uint8_t>{};
    }
    return std::vector<std::uint8_t>{};
}

Result<Orientation> read_orientation(ImageFormat format, std::span<const std::uint8_t> bytes) {
    switch (format) {
    case ImageFormat::Png: return detail::png_orientation(bytes);
    case ImageFormat::Jpeg: return detail::jpeg_orientation(bytes);
    case ImageFormat::WebP: return detail::webp_orientation(bytes);
    case ImageFormat::Gif:
    case ImageFormat::Bmp: return Orientation{1};
    }
    return Orientation{1};
}

Result<Image> decode(ImageFormat format, std::span<const std::uint8_t> bytes, std::uint64_t max_decoded_bytes) {
    switch (format) {
    case ImageFormat::Png: return detail::png_decode(bytes, max_decoded_bytes);
    case ImageFormat::Jpeg: return detail::jpeg_decode(bytes, max_decoded_bytes);
    case ImageFormat::WebP: return detail::webp_decode(bytes, max_decoded_bytes);
    case ImageFormat::Bmp: return detail::bmp_decode(bytes, max_decoded_bytes);
    case ImageFormat::Gif: {
        auto info = detail::gif_info(bytes);
        if (!info) return Err(std::move(info).error());
        // Checked from the header before a frame is read, since composing one allocates the whole
        // canvas. A size equal to the limit passes.
        if (info->decoded_bytes() > max_decoded_bytes)
            return Err(detail::decoded_size_refused(info->decoded_bytes(), max_decoded_bytes));
        auto reader = detail::gif_open(bytes);
        if (!reader) return Err(std::move(reader).error());
        auto frame = (*reader)->next_frame();
        if (!frame) return Err(std::move(frame).error());
        // A file that ends before its first image gives a successful but empty result, which a
        // still decode has to refuse.
        if (!*frame) return Err(AppError::processing("GIF has no frames"));
        return std::move(**frame);
    }
    }
    return Err(AppError::processing("unknown image format"));
}

Result<std::unique_ptr<AnimationReader>> open_animation(ImageFormat format, std::span<const std::uint8_t> bytes) {
    if (format == ImageFormat::Gif) return detail::gif_open(bytes);
    if (format == ImageFormat::WebP) return detail::webp_open(bytes);
    return Err(AppError::processing("not an animation format"));
}

Orientation exif_orientation(std::span<const std::uint8_t> tiff) {
    // JPEG blocks carry this 6-byte prefix. Offsets inside the block count from the TIFF header
    // behind it, so it is cut off first.
    if (tiff.size() >= 6 && std::memcmp(tiff.data(), "Exif\0\0", 6) == 0) tiff = tiff.subspan(6);
    if (tiff.size() < 8) return 1;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
    // The two readers follow the byte order found above and check no bounds; each use below comes
    // after a size test.
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? tiff[at] | (tiff[at + 1] << 8) : (tiff[at] << 8) | tiff[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint64_t {
        return little ? (std::uint64_t{u16(at + 2)} << 16) | u16(at) : (std::uint64_t{u16(at)} << 16) | u16(at + 2);
    };
    if (u16(2) != 42) return 1;
    const std::uint64_t ifd = u32(4);
    // The offset comes from the file. It is held in 64 bits, so adding to it cannot wrap before
    // the comparison.
    if (ifd + 2 > tiff.size()) return 1;
    const std::uint32_t entries = u16(ifd);
    for (std::uint32_t i = 0; i < entries; ++i) {
        // Entries are 12 bytes behind a 2-byte count: with the directory at 8, entry 1 starts at 8
        // + 2 + 12 = 22.
        const std::uint64_t at = ifd + 2 + std::uint64_t{i} * 12;
        if (at + 12 > tiff.size()) return 1;
        if (u16(at) != 0x0112) continue;
        if (u16(at + 2) != 3) return 1; // SHORT
        // A SHORT occupies the first two bytes of the 4-byte value field in either byte order, so
        // it is read as 16 bits.
        const auto value = u16(at + 8);
        return value >= 1 && value <= 8 ? static_cast<Orientation>(value) : Orientation{1};
    }
    return 1;
}

// Walks the output and looks up the source pixel for each position. Orientations 5 to 8 exchange
// width and height, so there y stays below w and x below h, and the subtractions cannot go
// negative. Values outside 2 to 8 return the image unchanged.
Image apply_orientation(Image image, Orientation orientation) {
    if (orientation <= 1 || orientation > 8) return image;
    const std::uint32_t w = image.width, h = image.height, c = image.channels;
    const bool swap = orientation >= 5;
    Image out{swap ? h : w, swap ? w : h, image.channels, std::vector<std::uint8_t>(image.pixels.size())};
    for (std::uint32_t y = 0; y < out.height; ++y) {
        for (std::uint32_t x = 0; x < out.width; ++x) {
            std::uint32_t sx = x, sy = y;
            switch (orientation) {
            case 2: sx = w - 1 - x; break;
            case 3: sx = w - 1 - x; sy = h - 1 - y; break;
            case 4: sy = h - 1 - y; break;
            case 5: sx = y; sy = x; break;
            // A quarter turn clockwise: for a 4x3 source the output is 3x4, and its top left pixel
            // comes from sx = 0, sy = 2, the bottom left of the source.
            case 6: sx = y; sy = h - 1 - x; break;
            case 7: sx = w - 1 - y; sy = h - 1 - x; break;
            case 8: sx = w - 1 - y; sy = x; break;
            default: break;
            }
            std::memcpy(&out.pixels[(std::size_t{y} * out.width + x) * c], &image.pixels[(std::size_t{sy} * w + sx) * c], c);
        }
    }
    return out;
}

bool icc_profile_suits(std::span<const std::uint8_t> icc, std::uint8_t channels) {
    // The colour space is the 4 bytes at offset 16, hence 20. Alpha does not matter: 2 channels
    // count as grey and 4 as RGB.
    if (icc.size() < 20) return false;
    const std::string_view space(reinterpret_cast<const char*>(icc.data()) + 16, 4);
    if (channels == 1 || channels == 2) return space == "GRAY";
    if (channels == 3 || channels == 4) return space == "RGB ";
    return false;
}

} // namespace tovalo::platform::image
