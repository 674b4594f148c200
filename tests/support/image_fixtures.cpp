/*
 * Builds test images in memory as byte vectors: PNG, JPEG, GIF and WebP through their encoders,
 * BMP and the ICC and EXIF blocks byte by byte. PNG, JPEG, still WebP and BMP take their pixels
 * from one shared formula, while GIF and animated WebP frames are filled with flat colours. The
 * EXIF block is built in one place and wrapped as the container needs it. No state outlives a
 * call: PNG and GIF output is appended to the result through write callbacks, and JPEG and WebP
 * output is copied out of library memory before that is freed.
 */
#include "support/image_fixtures.hpp"

#include <cstdio>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tovalo::testing::images {
namespace {

// Most significant byte first, so 0x00010000 is stored as 00 01 00 00. The caller must make sure
// that `at + 4` does not pass the end, since the indexing is unchecked.
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// libpng does not expect its error callback to return, so this one leaves by throwing; the catch
// in png() then frees the write structures.
void on_png_error(png_structp, png_const_charp message) { throw std::runtime_error(message); }
void on_png_warning(png_structp, png_const_charp) {}
// libpng hands over the file in pieces; the io pointer is the vector given to png_set_write_fn,
// and appending keeps the pieces in order.
void png_write_memory(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// Nothing is buffered, but the function has to exist: given null, libpng would fall back to
// flushing the io pointer as a stdio FILE.
void png_flush(png_structp) {}

// giflib compares the returned count with the one it asked for, so returning `n` reports success.
int gif_write_memory(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

// Wraps at 256, and the channel term keeps the channels apart: x 10, y 5, channel 2 gives 70 + 15
// + 100 = 185, and x 40 alone gives 280, stored as 24.
std::uint8_t sample(std::uint32_t x, std::uint32_t y, int c) { return static_cast<std::uint8_t>((x * 7 + y * 3 + c * 50) & 0xff); }

} // namespace

Bytes icc_profile(std::string_view space, std::size_t size) {
    // A field is written only if it fits whole, so a small size yields a truncated header instead
    // of a write past the end: 20 bytes hold the fields up to the colour space but not the "acsp"
    // signature.
    Bytes b(size, 0);
    if (size >= 4) put_be32(b, 0, static_cast<std::uint32_t>(size));
    if (size >= 12) put_be32(b, 8, 0x02100000);
    if (size >= 16) std::memcpy(&b[12], "mntr", 4);
    if (size >= 20) std::memcpy(&b[16], space.data(), std::min<std::size_t>(4, space.size()));
    if (size >= 24) std::memcpy(&b[20], "XYZ ", 4);
    if (size >= 40) std::memcpy(&b[36], "acsp", 4);
    if (size >= 80) {
        // The illuminant as three 16.16 fixed-point numbers: 0x00010000 is 1.0, and 0x0000F6D6 is
        // 63190 / 65536, about 0.964.
        put_be32(b, 68, 0x0000F6D6);
        put_be32(b, 72, 0x00010000);
        put_be32(b, 76, 0x0000D32D);
    }
    return b;
}

Bytes exif_block(std::uint8_t orientation, bool little_endian) {
    // 8 bytes of header, 2 of entry count, one 12-byte entry and a 4-byte offset of the next
    // directory make 26.
    Bytes b(26, 0);
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        b[at] = static_cast<std::uint8_t>(little_endian ? v & 0xff : v >> 8);
        b[at + 1] = static_cast<std::uint8_t>(little_endian ? v >> 8 : v & 0xff);
    };
    // Places the two 16-bit halves by byte order: 8 becomes 08 00 00 00 in little endian and 00 00
    // 00 08 in big endian.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at + (little_endian ? 0 : 2), static_cast<std::uint16_t>(v & 0xffff));
        put16(at + (little_endian ? 2 : 0), static_cast<std::uint16_t>(v >> 16));
    };
    b[0] = b[1] = little_endian ? 'I' : 'M';
    put16(2, 42);
    put32(4, 8);
    put16(8, 1);
    put16(10, 0x0112);
    put16(12, 3);
    put32(14, 1);
    // A 16-bit value sits at the start of the 4-byte value field in both byte orders. Writing it
    // with put32 would move it to the last two bytes in big endian, and a reader would find 0.
    put16(18, orientation);
    put32(22, 0);
    return b;
}

Bytes png(const PngSpec& spec) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    png_infop info = png_create_info_struct(png);
    // C++ unwinding does not free libpng's structures, so an error thrown by the callback has to
    // pass through the catch below.
    try {
        png_set_write_fn(png, &out, png_write_memory, png_flush);
        const int type = spec.channels == 1   ? PNG_COLOR_TYPE_GRAY
                         : spec.channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                         : spec.channels == 3 ? PNG_COLOR_TYPE_RGB
                                              : PNG_COLOR_TYPE_RGB_ALPHA;
        png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, type, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png, 1);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        if (!spec.icc.empty())
            png_set_iCCP(png, info, "test", PNG_COMPRESSION_TYPE_BASE, spec.icc.data(), static_cast<png_uint_32>(spec.icc.size()));
        Bytes exif;
        if (spec.orientation) {
            exif = exif_block(*spec.orientation);
            png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
        }
        // Writes the chunks that precede the pixels, so the profile and the orientation must be
        // set before it.
        png_write_info(png, info);
        const int bytes = spec.bit_depth / 8;
        Bytes row(std::size_t{spec.width} * spec.channels * bytes);
        // One row buffer is reused. At 16 bits both bytes of a sample get the same value (185
        // becomes 0xB9B9), so byte order does not matter.
        for (std::uint32_t y = 0; y < spec.height; ++y) {
            for (std::uint32_t x = 0; x < spec.width; ++x)
                for (int c = 0; c < spec.channels; ++c)
                    for (int k = 0; k < bytes; ++k)
                        row[(std::size_t{x} * spec.channels + c) * bytes + k] = sample(x, y, c);
            png_write_row(png, row.data());
        }
        png_write_end(png, info);
    } catch (...) {
        png_destroy_write_struct(&png, &info);
        throw;
    }
    png_destroy_write_struct(&png, &info);
    return out;
}

Bytes jpeg(const JpegSpec& spec) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // through it.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = spec.width;
    cinfo.image_height = spec.height;
    cinfo.input_components = spec.channels;
    cinfo.in_color_space = spec.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults are derived from in_color_space, so that is set first; quality and progression
    // then adjust the defaults and must follow them.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 80, TRUE);
    if (spec.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline. The
    // six-byte "Exif" prefix plus the 26-byte block make 32 bytes, here in big endian, unlike the
    // PNG and WebP fixtures.
    if (spec.orientation) {
        Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
        const auto tiff = exif_block(*spec.orientation, false);
        app1.insert(app1.end(), tiff.begin(), tiff.end());
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
    }
    if (!spec.icc.empty()) jpeg_write_icc_profile(&cinfo, spec.icc.data(), static_cast<unsigned>(spec.icc.size()));
    Bytes row(std::size_t{spec.width} * spec.channels);
    // jpeg_write_scanlines advances next_scanline, which serves as both the loop counter and the y
    // of the gradient.
    while (cinfo.next_scanline < cinfo.image_height) {
        for (std::uint32_t x = 0; x < spec.width; ++x)
            for (int c = 0; c < spec.channels; ++c) row[std::size_t{x} * spec.channels + c] = sample(x, cinfo.next_scanline, c);
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&cinfo, &pointer, 1);
    }
    jpeg_finish_compress(&cinfo);
    // `buffer` and `size` are final only after jpeg_finish_compress. The memory belongs to the
    // caller, and jpeg_destroy_compress does not release it, hence the separate free.
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

Bytes gif(int screen_width, int screen_height, const std::vector<GifFrame>& frames) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, gif_write_memory, &error);
    if (!gif) throw std::runtime_error("EGifOpen failed");
    GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colours);
    // Selects GIF89a, the version that has graphics control blocks; it must be set before the
    // screen descriptor, which writes the version out.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, screen_width, screen_height, 2, 0, map);
    for (const auto& frame : frames) {
        // The delay of 10 is in hundredths of a second. The block applies to the image that
        // follows it, so it is written before the descriptor.
        GraphicsControlBlock gcb{frame.disposal, false, 10, frame.transparent};
        GifByteType extension[4];
        const auto length = EGifGCBToExtension(&gcb, extension);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
        EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, false, nullptr);
        std::vector<GifPixelType> line(static_cast<std::size_t>(frame.width), frame.colour);
        for (int y = 0; y < frame.height; ++y) EGifPutLine(gif, line.data(), frame.width);
    }
    // Writes the trailer and frees `gif`, so `out` is complete only now. The palette is freed
    // separately because giflib works on its own copy.
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

Bytes corrupt_gif_frame(Bytes bytes, int index) {
    // Image descriptors start with ',' right after a graphics control block
    // (0x21 0xF9 0x04 ... 0x00); the LZW code size follows the 10-byte descriptor.
    int seen = 0;
    for (std::size_t i = 0; i + 8 < bytes.size(); ++i) {
        if (bytes[i] == 0x21 && bytes[i + 1] == 0xF9 && bytes[i + 2] == 0x04 && bytes[i + 7] == 0x00 && bytes[i + 8] == ',') {
            // Counts from 0, so index 0 is the first frame; an index beyond the last frame ends in
            // the throw below.
            if (seen++ == index) {
                // A starting code size of 15 exceeds the 8 that GIF pixels allow, so the decoder
                // rejects this frame; the block lengths stay intact and later frames can still be
                // located.
                bytes[i + 8 + 10] = 0x0F;
                return bytes;
            }
        }
    }
    throw std::runtime_error("frame not found");
}

Bytes webp_animation(int width, int height, int frames) {
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.method = 0;
    config.quality = 10;
    int timestamp = 0;
    for (int i = 0; i < frames; ++i) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.width = width;
        picture.height = height;
        // Must be set before WebPPictureAlloc, which uses it to decide whether to allocate the
        // `argb` plane filled below.
        picture.use_argb = 1;
        WebPPictureAlloc(&picture);
        // Opaque, with red rising and blue falling so that neighbouring frames differ: frame 0 has
        // red 20 and blue 255, frame 5 has red 220 and blue 55.
        const std::uint32_t colour = 0xff000000u | (static_cast<std::uint32_t>(i * 40 + 20) << 16) | static_cast<std::uint32_t>(255 - i * 40);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) picture.argb[y * picture.argb_stride + x] = colour;
        WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
        WebPPictureFree(&picture);
        timestamp += 100;
    }
    // A null picture ends the animation and gives the last frame its duration: three frames start
    // at 0, 100 and 200 ms and end at 300.
    WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    if (!WebPAnimEncoderAssemble(encoder, &data)) throw std::runtime_error("WebP assembly failed");
    Bytes out(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return out;
}

Bytes webp_still(int width, int height, bool alpha, std::optional<std::uint8_t> orientation) {
    const int channels = alpha ? 4 : 3;
    Bytes pixels(static_cast<std::size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                pixels[(static_cast<std::size_t>(y) * width + x) * channels + c] = sample(x, y, c);
    std::uint8_t* encoded = nullptr;
    const auto size = alpha ? WebPEncodeRGBA(pixels.data(), width, height, width * 4, 50, &encoded)
                            : WebPEncodeRGB(pixels.data(), width, height, width * 3, 50, &encoded);
    Bytes out(encoded, encoded + size);
    WebPFree(encoded);
    if (!orientation) return out;
    WebPData image{out.data(), out.size()};
    WebPMux* mux = WebPMuxCreate(&image, 1);
    const auto exif = exif_block(*orientation);
    WebPData chunk{exif.data(), exif.size()};
    // The chunk holds the bare TIFF block, without the "Exif" prefix that JPEG needs.
    WebPMuxSetChunk(mux, "EXIF", &chunk, 1);
    WebPData assembled;
    WebPDataInit(&assembled);
    WebPMuxAssemble(mux, &assembled);
    Bytes with_exif(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
    return with_exif;
}

Bytes bmp(std::uint32_t width, std::uint32_t height) {
    // BMP rows are padded to a multiple of 4 bytes: width 5 needs 15 and takes 16, width 4 takes
    // exactly 12.
    const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
    const std::uint32_t size = 54 + stride * height;
    Bytes b(size, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, width);
    put32(22, height);
    b[26] = 1;
    b[28] = 24;
    // Row 0 in the file is the bottom of the picture, and channel 0 is blue, as BMP stores them.
    // Padding bytes keep their initial zero.
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) b[54 + std::size_t{y} * stride + x * 3 + c] = sample(x, y, c);
    return b;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // Replaces an existing file; binary mode keeps line-feed bytes from being translated.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace tovalo::testing::images
