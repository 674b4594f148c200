// A small BMP decoder: uncompressed 1, 4, 8, 16, 24 and 32 bits per pixel
// and bit-field masks. Every offset and size is checked against the file
// before it is used; run-length compression is refused.
#include "platform/image/codecs.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace tovalo::platform::image {
namespace {

// Turns an uncompressed BMP held in memory into packed RGB or RGBA bytes, top row first. Both
// entry points start with parse, which reduces the headers, masks and palette to a BmpLayout;
// bmp_info reports from that layout, while bmp_decode goes on to check the decoded size and the
// extent of the pixel data, then allocates and converts. Both take the channel count from
// channels_of, so the size announced and the buffer filled agree. No state survives a call.
constexpr std::uint32_t kRgb = 0, kBitFields = 3, kAlphaBitFields = 6;

struct BmpLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Set by a negative stored height: the first stored row is then the top one.
    bool top_down = false;
    std::uint16_t bits = 0;
    std::uint64_t pixel_offset = 0;
    std::uint64_t stride = 0;
    std::array<std::uint32_t, 4> masks{}; // red, green, blue, alpha
    // Already swapped to red, green, blue; stays empty above 8 bits per pixel.
    std::vector<std::array<std::uint8_t, 3>> palette;
};

// Reads n bytes, at most 4, from the last down to the first, so bytes 34 12 give 0x12 and then
// 0x1234. It checks no bounds: callers must have proved that at + n lies inside the span.
std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

AppError bmp_error(const char* text) { return AppError::processing(text); }

Result<BmpLayout> parse(std::span<const std::uint8_t> b) {
    // 26 bytes are the 14-byte file header plus the smallest header accepted below, 12 bytes, so
    // the reads in that branch need no further check.
    if (b.size() < 26 || b[0] != 'B' || b[1] != 'M') return Err(bmp_error("not a BMP file"));
    BmpLayout layout;
    layout.pixel_offset = le(b, 10, 4);
    const std::uint32_t header = le(b, 14, 4);
    if (header != 12 && header != 40 && header != 52 && header != 56 && header != 108 && header != 124)
        return Err(bmp_error("unsupported BMP header"));
    // Also covers the fields of the longer headers, whose last read here ends at offset 50.
    if (14 + std::uint64_t{header} > b.size()) return Err(bmp_error("truncated BMP header"));
    std::int64_t width = 0, height = 0;
    std::uint32_t compression = kRgb, colours_used = 0;
    if (header == 12) {
        width = le(b, 18, 2);
        height = static_cast<std::int16_t>(le(b, 20, 2));
        layout.bits = static_cast<std::uint16_t>(le(b, 24, 2));
    } else {
        width = static_cast<std::int32_t>(le(b, 18, 4));
        height = static_cast<std::int32_t>(le(b, 22, 4));
        layout.bits = static_cast<std::uint16_t>(le(b, 28, 2));
        compression = le(b, 30, 4);
        colours_used = le(b, 46, 4);
    }
    // Keeps both sides at or below 2^31 - 1, which the size products in bmp_decode rely on.
    // Negating the height cannot overflow, as it is held in 64 bits.
    if (width <= 0 || height == 0 || width > 0x7fffffff || height < -0x7fffffff)
        return Err(bmp_error("invalid BMP dimensions"));
    layout.width = static_cast<std::uint32_t>(width);
    layout.top_down = height < 0;
    layout.height = static_cast<std::uint32_t>(height < 0 ? -height : height);

    const auto bits = layout.bits;
    if (compression == kBitFields || compression == kAlphaBitFields) {
        if (bits != 16 && bits != 32) return Err(bmp_error("invalid BMP bit fields"));
        // Masks follow a 40-byte header; larger headers hold them in place.
        const std::size_t at = 14 + 40;
        const int count = compression == kAlphaBitFields ? 4 : 3;
        if (at + static_cast<std::size_t>(count) * 4 > b.size()) return Err(bmp_error("truncated BMP masks"));
        for (int i = 0; i < count; ++i) layout.masks[static_cast<std::size_t>(i)] = le(b, at + static_cast<std::size_t>(i) * 4, 4);
        // With three masks declared, a header of 56 bytes or more still has room for alpha at
        // offset 66, right behind blue.
        if (header >= 56 && count == 3) layout.masks[3] = le(b, at + 12, 4);
    } else if (compression == kRgb) {
        if (bits == 16) layout.masks = {0x7c00, 0x03e0, 0x001f, 0};
        else if (bits == 32) layout.masks = {0x00ff0000, 0x0000ff00, 0x000000ff, 0};
        else if (bits != 1 && bits != 4 && bits != 8 && bits != 24) return Err(bmp_error("unsupported BMP bit depth"));
    } else {
        return Err(bmp_error("unsupported BMP compression"));
    }

    if (bits <= 8) {
        const std::uint32_t limit = 1u << bits;
        // Zero means a full table. For a 40-byte header at 4 bits that is 16 entries of 4 bytes,
        // from offset 54 to 118.
        const std::uint32_t entries = colours_used == 0 ? limit : colours_used;
        if (entries > limit) return Err(bmp_error("invalid BMP palette"));
        const std::size_t entry = header == 12 ? 3 : 4;
        const std::uint64_t at = 14 + std::uint64_t{header};
        if (at + std::uint64_t{entries} * entry > b.size()) return Err(bmp_error("truncated BMP palette"));
        for (std::uint32_t i = 0; i < entries; ++i) {
            const std::size_t p = static_cast<std::size_t>(at + std::uint64_t{i} * entry);
            layout.palette.push_back({b[p + 2], b[p + 1], b[p]});
        }
    }
    // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3 words, so 12
    // bytes.
    layout.stride = (std::uint64_t{layout.width} * bits + 31) / 32 * 4;
    return layout;
}

std::uint8_t channels_of(const BmpLayout& layout) { return layout.masks[3] != 0 ? 4 : 3; }

// Moves the masked field down to bit 0 and stretches it to 0..255. With mask 0x7c00 the shift is
// 10 and the maximum 31, so a field of 16 gives 16 * 255 / 31 = 131. An absent mask gives 0 and
// avoids dividing by zero.
std::uint8_t scale(std::uint32_t value, std::uint32_t mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const std::uint32_t max = mask >> shift;
    return static_cast<std::uint8_t>(((value & mask) >> shift) * 255u / max);
}

} // namespace

namespace detail {

Result<ImageInfo> bmp_info(std::span<const std::uint8_t> bytes) {
    const auto layout = TRY(parse(bytes));
    return ImageInfo{layout.width, layout.height, channels_of(layout), 1};
}

Result<Image> bmp_decode(std::span<const std::uint8_t> b, std::uint64_t max_decoded_bytes) {
    const auto layout = TRY(parse(b));
    const ImageInfo info{layout.width, layout.height, channels_of(layout), 1};
    if (info.decoded_bytes() > max_decoded_bytes) return Err(decoded_size_refused(info.decoded_bytes(), max_decoded_bytes));
    // The first test keeps the subtraction from wrapping. The product fits too: at most 4 * (2^31
    // - 1) * (2^31 - 1), just under 2^64.
    if (layout.pixel_offset > b.size() || layout.stride * layout.height > b.size() - layout.pixel_offset)
        return Err(bmp_error("truncated BMP pixel data"));
    Image image{layout.width, layout.height, info.channels, {}};
    image.pixels.resize(TRY(buffer_size(std::uint64_t{layout.width} * layout.height, info.channels)));
    const std::uint8_t c = info.channels;
    for (std::uint32_t row = 0; row < layout.height; ++row) {
        // Source rows are read in file order; a bottom-up file is flipped by choosing the
        // destination row.
        const std::uint32_t y = layout.top_down ? row : layout.height - 1 - row;
        const std::uint8_t* src = b.data() + layout.pixel_offset + layout.stride * row;
        std::uint8_t* dst = image.pixels.data() + std::size_t{y} * layout.width * c;
        for (std::uint32_t x = 0; x < layout.width; ++x, dst += c) {
            switch (layout.bits) {
            case 1:
            case 4:
            case 8: {
                const std::uint32_t bit = x * layout.bits;
                // The leftmost pixel sits in the high bits. At 4 bits, x = 2 starts at bit 8, so
                // byte 1 is shifted by 4; x = 3 starts at bit 12 and takes the low half of the
                // same byte.
                const std::uint32_t index = (src[bit / 8] >> (8 - layout.bits - bit % 8)) & ((1u << layout.bits) - 1);
                // A palette may be shorter than the bit depth allows, so the index has to be
                // checked per pixel.
                if (index >= layout.palette.size()) return Err(bmp_error("BMP colour index outside the palette"));
                std::memcpy(dst, layout.palette[index].data(), 3);
                break;
            }
            case 24:
                dst[0] = src[x * 3 + 2];
                dst[1] = src[x * 3 + 1];
                dst[2] = src[x * 3];
                break;
            default: {
                const std::uint32_t value = layout.bits == 16 ? le({src, 2 * std::size_t{layout.width}}, x * 2, 2)
                                                              : le({src, 4 * std::size_t{layout.width}}, x * 4, 4);
                for (std::size_t i = 0; i < c; ++i) dst[i] = scale(value, layout.masks[i]);
                break;
            }
            }
        }
    }
    return image;
}

} // namespace detail
} // namespace tovalo::platform::image
