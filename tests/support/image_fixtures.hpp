// Images made by the codec libraries themselves, so that no binary fixture
// sits in the tree. Pixels follow a simple gradient; tests check sizes,
// formats and metadata, not pixel values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tovalo::testing::images {

using Bytes = std::vector<std::uint8_t>;

// A well-formed ICC header of `size` bytes (at least 132 for a real one) with
// the colour-space signature `space` ("RGB ", "GRAY").
Bytes icc_profile(std::string_view space, std::size_t size = 132);

struct PngSpec {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    int channels = 3; // 1 to 4
    int bit_depth = 8;
    Bytes icc{};
    std::optional<std::uint8_t> orientation{}; // written as an eXIf chunk
};
// Written row by row: even 8192 x 8192 needs only one row in memory.
Bytes png(const PngSpec& spec);

struct JpegSpec {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    int channels = 3; // 1 or 3
    Bytes icc{};
    std::optional<std::uint8_t> orientation{}; // written as APP1 EXIF
    bool progressive = false;                  // libjpeg's usual script of scans
};
Bytes jpeg(const JpegSpec& spec);

struct GifFrame {
    int left = 0;
    int top = 0;
    int width = 1;
    int height = 1;
    std::uint8_t colour = 1;            // palette index filling the frame
    int disposal = 0;                   // GIF disposal mode
    int transparent = -1;               // palette index shown as transparent
};
// A 4-colour palette: 0 black, 1 red, 2 green, 3 blue.
Bytes gif(int screen_width, int screen_height, const std::vector<GifFrame>& frames);
// The GIF with the image data of frame `index` made undecodable.
Bytes corrupt_gif_frame(Bytes gif, int index);

// An animation of `frames` distinct frames on a `width` x `height` canvas.
Bytes webp_animation(int width, int height, int frames);
Bytes webp_still(int width, int height, bool alpha, std::optional<std::uint8_t> orientation = {});

// Uncompressed 24-bit, bottom-up.
Bytes bmp(std::uint32_t width, std::uint32_t height);

// A TIFF block whose first directory holds the orientation.
Bytes exif_block(std::uint8_t orientation, bool little_endian = true);

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

} // namespace tovalo::testing::images
