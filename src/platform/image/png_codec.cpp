#include "platform/image/codecs.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tovalo::platform::image {
namespace {

struct PngErrorSink {
    std::string message;
};

void on_png_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngErrorSink*>(png_get_error_ptr(png));
    if (sink) sink->message = message ? message : "unknown PNG error";
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

struct PngSource {
    std::span<const std::uint8_t> bytes;
    std::size_t offset = 0;
};

// What libpng itself may hold at once for one image. It allocates a chunk's
// buffer at the length the chunk declares, before reading a byte of it: a
// 64-byte file whose chunk claims 2 GiB would have it all. No chunk's data
// can be longer than the file, and the rows libpng keeps follow the width
// the header declares; past that budget an allocation fails, which libpng
// reports as an error.
struct PngMemory {
    std::size_t budget = 0;
    std::size_t held = 0;
};

// libpng's structures and zlib's inflate state with its window.
constexpr std::size_t kPngFixedBytes = 1u << 20;

// Each block carries its size in front, kept at the strictest alignment.
constexpr std::size_t kPngBlockHeader = alignof(std::max_align_t);

png_voidp allocate_within_budget(png_structp png, png_alloc_size_t size) {
    auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
    if (size > memory->budget - memory->held) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kPngBlockHeader + size));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    memory->held += size;
    return block + kPngBlockHeader;
}

void free_within_budget(png_structp png, png_voidp pointer) {
    if (!pointer) return;
    auto* block = static_cast<unsigned char*>(pointer) - kPngBlockHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    static_cast<PngMemory*>(png_get_mem_ptr(png))->held -= size;
    std::free(block);
}

// The chunks a decode reads: the image itself, its palette and transparency,
// and eXIf for the orientation. Text, colour and other metadata are skipped
// unread (the ICC profile is read from the bytes, see icc_from_chunks).
void skip_unused_chunks(png_structp png) {
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    static constexpr png_byte kExif[] = "eXIf";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kExif, 1);
}

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > source->bytes.size() - source->offset) png_error(png, "unexpected end of PNG data");
    std::memcpy(out, source->bytes.data() + source->offset, length);
    source->offset += length;
}

// A libpng read struct whose header has been read and whose transforms give
// 8-bit grey, grey-alpha, RGB or RGBA samples.
class PngReader {
public:
    explicit PngReader(std::span<const std::uint8_t> bytes)
        : source_{bytes}, memory_{kPngFixedBytes + 2 * bytes.size(), 0} {}
    ~PngReader() { png_destroy_read_struct(&png_, &info_, nullptr); }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    // Reads up to the first image data; false with error() on failure.
    bool open() {
        png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &sink_, on_png_error, on_png_warning, &memory_,
                                        allocate_within_budget, free_within_budget);
        if (!png_) return fail("cannot create PNG reader");
        info_ = png_create_info_struct(png_);
        if (!info_) return fail("cannot create PNG reader");
        if (setjmp(png_jmpbuf(png_))) return false;
        skip_unused_chunks(png_);
        png_set_read_fn(png_, &source_, read_from_memory);
        png_read_info(png_, info_);
        // The rows libpng works on, for the widest pixel it may hold (four
        // 16-bit samples), twice over: the row and the one before it.
        memory_.budget += 2 * (std::size_t{png_get_image_width(png_, info_)} * 8 + 64);
        bytes_per_sample_ = png_get_bit_depth(png_, info_) == 16 ? 2 : 1;
        png_set_expand(png_);
        png_set_strip_16(png_);
        passes_ = png_set_interlace_handling(png_);
        png_read_update_info(png_, info_);
        return true;
    }

    ImageInfo info() const {
        return ImageInfo{png_get_image_width(png_, info_), png_get_image_height(png_, info_),
                         png_get_channels(png_, info_), bytes_per_sample_};
    }

    std::vector<std::uint8_t> exif() const {
        png_bytep exif = nullptr;
        png_uint_32 length = 0;
        if (png_get_eXIf_1(png_, info_, &length, &exif) == 0 || !exif) return {};
        return std::vector<std::uint8_t>(exif, exif + length);
    }

    bool read_pixels(Image& image) {
        const auto info = this->info();
        image.width = info.width;
        image.height = info.height;
        image.channels = info.channels;
        const std::size_t row = std::size_t{info.width} * info.channels;
        std::vector<png_bytep> rows(info.height);
        for (std::uint32_t y = 0; y < info.height; ++y) rows[y] = image.pixels.data() + row * y;
        if (setjmp(png_jmpbuf(png_))) return false;
        png_read_image(png_, rows.data());
        return true;
    }

    const std::string& error() const { return sink_.message; }

private:
    bool fail(const char* message) {
        sink_.message = message;
        return false;
    }

    PngSource source_;
    PngErrorSink sink_;
    // Outlives the read struct: libpng frees through it as it is destroyed.
    PngMemory memory_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::uint8_t bytes_per_sample_ = 1;
    int passes_ = 1;
};

// The profile of the iCCP chunk, inflated here: libpng's reader drops
// profiles whose header it does not like, and whether a profile suits the
// image is decided by the caller.
constexpr std::size_t kMaxIccBytes = 64u << 20;

Result<std::vector<std::uint8_t>> icc_from_chunks(std::span<const std::uint8_t> bytes) {
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
               bytes[at + 3];
    };
    std::size_t at = 8;
    while (at + 8 <= bytes.size()) {
        const std::size_t length = be32(at);
        const std::string_view type(reinterpret_cast<const char*>(bytes.data()) + at + 4, 4);
        if (length > bytes.size() - at - 8) return Err(AppError::processing("truncated PNG chunk"));
        if (type == "IDAT" || type == "IEND") break;
        if (type == "iCCP") {
            const auto data = bytes.subspan(at + 8, length);
            const auto name_end = std::find(data.begin(), data.end(), std::uint8_t{0});
            if (name_end == data.end() || data.end() - name_end < 2) return Err(AppError::processing("malformed iCCP chunk"));
            const auto compressed = data.subspan(static_cast<std::size_t>(name_end - data.begin()) + 2);
            z_stream stream{};
            if (inflateInit(&stream) != Z_OK) return Err(AppError::processing("cannot inflate the ICC profile"));
            stream.next_in = const_cast<Bytef*>(compressed.data());
            stream.avail_in = static_cast<uInt>(compressed.size());
            std::vector<std::uint8_t> profile;
            std::uint8_t buffer[8192];
            int status = Z_OK;
            while (status == Z_OK) {
                stream.next_out = buffer;
                stream.avail_out = sizeof buffer;
                status = inflate(&stream, Z_NO_FLUSH);
                profile.insert(profile.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
                if (profile.size() > kMaxIccBytes) status = Z_MEM_ERROR;
            }
            inflateEnd(&stream);
            if (status != Z_STREAM_END) return Err(AppError::processing("corrupt ICC profile in the iCCP chunk"));
            return profile;
        }
        at += length + 12;
    }
    return std::vector<std::uint8_t>{};
}

Result<void> open_reader(PngReader& reader) {
    if (!reader.open()) return Err(AppError::processing(reader.error()));
    return {};
}

struct PngSink {
    std::vector<std::uint8_t> bytes;
};

void write_to_memory(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->bytes.insert(sink->bytes.end(), data, data + length);
}

void flush_memory(png_structp) {}

class PngWriter {
public:
    ~PngWriter() { png_destroy_write_struct(&png_, &info_); }

    bool write(const Image& image, std::span<const std::uint8_t> icc, PngOptions options) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error_, on_png_error, on_png_warning);
        if (!png_) return fail("cannot create PNG writer");
        info_ = png_create_info_struct(png_);
        if (!info_) return fail("cannot create PNG writer");
        // A profile libpng finds fault with is left out rather than failing the rendition.
        png_set_benign_errors(png_, 1);
        std::vector<png_const_bytep> rows(image.height);
        const std::size_t row = std::size_t{image.width} * image.channels;
        for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = image.pixels.data() + row * y;
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_write_fn(png_, &sink_, write_to_memory, flush_memory);
        const int type = image.channels == 1   ? PNG_COLOR_TYPE_GRAY
                         : image.channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                         : image.channels == 3 ? PNG_COLOR_TYPE_RGB
                                               : PNG_COLOR_TYPE_RGB_ALPHA;
        png_set_IHDR(png_, info_, image.width, image.height, 8, type, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (options.fast) png_set_compression_level(png_, 1);
        png_set_filter(png_, PNG_FILTER_TYPE_BASE, options.adaptive_filtering ? PNG_ALL_FILTERS : PNG_FILTER_NONE);
        if (!icc.empty())
            png_set_iCCP(png_, info_, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, icc.data(),
                         static_cast<png_uint_32>(icc.size()));
        png_write_info(png_, info_);
        png_write_rows(png_, const_cast<png_bytepp>(rows.data()), image.height);
        png_write_end(png_, info_);
        return true;
    }

    std::vector<std::uint8_t> take() { return std::move(sink_.bytes); }
    const std::string& error() const { return error_.message; }

private:
    bool fail(const char* message) {
        error_.message = message;
        return false;
    }

    PngSink sink_;
    PngErrorSink error_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

} // namespace

namespace detail {

Result<ImageInfo> png_info(std::span<const std::uint8_t> bytes) { return info_with<PngReader>(bytes); }

Result<std::vector<std::uint8_t>> png_icc(std::span<const std::uint8_t> bytes) {
    PngReader reader(bytes);
    TRY(open_reader(reader));
    return icc_from_chunks(bytes);
}

Result<Orientation> png_orientation(std::span<const std::uint8_t> bytes) {
    PngReader reader(bytes);
    TRY(open_reader(reader));
    return exif_orientation(reader.exif());
}

Result<Image> png_decode(std::span<const std::uint8_t> bytes, std::uint64_t max_decoded_bytes) {
    return decode_with<PngReader>(bytes, max_decoded_bytes);
}

} // namespace detail

Result<std::vector<std::uint8_t>> encode_png(const Image& image, std::span<const std::uint8_t> icc, PngOptions options) {
    if (image.width == 0 || image.height == 0 || image.channels < 1 || image.channels > 4)
        return Err(AppError::processing("cannot encode an empty image"));
    PngWriter writer;
    if (!writer.write(image, icc, options)) return Err(AppError::processing(writer.error()));
    return writer.take();
}

} // namespace tovalo::platform::image
