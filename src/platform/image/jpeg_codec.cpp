/*
 * Decodes and encodes JPEG through libjpeg, turning its fatal errors into a false return and a
 * stored message. The error callback leaves libjpeg by longjmp, so each method that calls into the
 * library sets its own jump target first and keeps objects with destructors out of the skipped
 * region. For reading, open() comes first and parses the header; info(), icc() and orientation()
 * then use what it kept, and read_pixels() decodes into a buffer the caller has sized from info().
 * JpegWriter is used once: write(), then take() on success.
 */
#include "platform/image/codecs.hpp"

#include <cstdio>
#include <jpeglib.h>

#include <fmt/format.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tovalo::platform::image {
namespace {

// manager has to stay the first member: libjpeg holds a pointer to it, and the callbacks cast that
// pointer back to the whole JpegError.
struct JpegError {
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
    std::string message;
};

// libjpeg expects this callback not to return. The text is stored in the JpegError, which outlives
// the jump, before the stack is unwound.
void on_jpeg_error(j_common_ptr cinfo) {
    auto* error = reinterpret_cast<JpegError*>(cinfo->err);
    char text[JMSG_LENGTH_MAX] = {};
    (*cinfo->err->format_message)(cinfo, text);
    error->message = text;
    std::longjmp(error->jump, 1);
}

// Drops warnings and trace output, so recoverable damage neither prints anything nor stops the
// decode.
void on_jpeg_message(j_common_ptr, int) {}

// Each scan of a progressive JPEG is decoded over the whole image, so a few
// bytes of repeated scan cost a full pass each: stop past the bound.
void on_jpeg_progress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
    // Scan 64 still passes; scan 65 ends the decode.
    if (decompress->input_scan_number <= kMaxJpegScans) return;
    auto* error = reinterpret_cast<JpegError*>(cinfo->err);
    error->message = fmt::format("JPEG has more than {} scans", kMaxJpegScans);
    std::longjmp(error->jump, 1);
}

// A libjpeg decompressor over bytes in memory, with its header read and the
// markers that carry ICC and EXIF kept.
class JpegReader {
public:
    explicit JpegReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    ~JpegReader() {
        if (created_) jpeg_destroy_decompress(&cinfo_);
    }
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    bool open() {
        cinfo_.err = jpeg_std_error(&error_.manager);
        error_.manager.error_exit = on_jpeg_error;
        error_.manager.emit_message = on_jpeg_message;
        // The target is valid only while the function that set it is running, which is why icc()
        // and read_pixels() set theirs again. It must precede the first call that can fail.
        if (setjmp(error_.jump)) return false;
        jpeg_create_decompress(&cinfo_);
        created_ = true;
        // jpeg_create_decompress clears the struct except for err and client_data, so the monitor
        // has to be attached after it.
        progress_.progress_monitor = on_jpeg_progress;
        cinfo_.progress = &progress_;
        // libjpeg reads straight from these bytes without copying, so they must outlive the
        // reader.
        jpeg_mem_src(&cinfo_, bytes_.data(), static_cast<unsigned long>(bytes_.size()));
        // Must be asked for before the header is read, as libjpeg otherwise discards these
        // markers. APP1 carries EXIF and APP2 the ICC profile; 0xFFFF is enough to keep a marker
        // whole.
        jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(&cinfo_, JPEG_APP0 + 2, 0xFFFF);
        jpeg_read_header(&cinfo_, TRUE);
        if (cinfo_.jpeg_color_space == JCS_GRAYSCALE) {
            cinfo_.out_color_space = JCS_GRAYSCALE;
        } else if (cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK) {
            // libjpeg turns YCCK into CMYK but not into RGB, so the last step is left to
            // read_pixels().
            cinfo_.out_color_space = JCS_CMYK;
            cmyk_ = true;
        } else {
            cinfo_.out_color_space = JCS_RGB;
        }
        return true;
    }

    // CMYK counts as 3 channels here, because read_pixels() delivers it as RGB. The buffer sized
    // from this result depends on that.
    ImageInfo info() const {
        return ImageInfo{cinfo_.image_width, cinfo_.image_height,
                         static_cast<std::uint8_t>(cinfo_.out_color_space == JCS_GRAYSCALE ? 1 : 3), 1};
    }

    bool icc(std::vector<std::uint8_t>& out) {
        if (setjmp(error_.jump)) return false;
        JOCTET* data = nullptr;
        unsigned int length = 0;
        // The profile is joined from its markers into memory from malloc, which the caller must
        // free. Without a profile out is left as it was and the call still succeeds.
        if (jpeg_read_icc_profile(&cinfo_, &data, &length) && data) {
            out.assign(data, data + length);
            std::free(data);
        }
        return true;
    }

    Orientation orientation() const {
        for (auto* marker = cinfo_.marker_list; marker; marker = marker->next) {
            // APP1 is also used for other metadata such as XMP, so the signature decides, and the
            // first EXIF block found is the one used. The length test protects the comparison.
            if (marker->marker != JPEG_APP0 + 1 || marker->data_length < 6) continue;
            if (std::memcmp(marker->data, "Exif\0\0", 6) != 0) continue;
            return exif_orientation({marker->data, marker->data_length});
        }
        return 1;
    }

    // image.pixels must already hold width * height * channels bytes; this fills in the dimensions
    // and writes the rows in place.
    bool read_pixels(Image& image) {
        const auto info = this->info();
        image.width = info.width;
        image.height = info.height;
        image.channels = info.channels;
        // Made before setjmp: a longjmp out of libjpeg would skip its destructor.
        // Output is never scaled, so a row is the image's width of CMYK samples.
        std::vector<std::uint8_t> cmyk_row(cmyk_ ? std::size_t{cinfo_.image_width} * 4 : 0);
        if (setjmp(error_.jump)) return false;
        jpeg_start_decompress(&cinfo_);
        while (cinfo_.output_scanline < cinfo_.output_height) {
            const auto y = cinfo_.output_scanline;
            std::uint8_t* target = image.pixels.data() + std::size_t{y} * image.width * image.channels;
            // Grey and RGB rows go directly into the image. CMYK needs 4 bytes per pixel where the
            // image has 3, so it passes through the side row.
            JSAMPROW row = cmyk_ ? cmyk_row.data() : target;
            jpeg_read_scanlines(&cinfo_, &row, 1);
            if (cmyk_) {
                // Adobe writes inverted CMYK, which is what nearly every CMYK JPEG holds.
                for (std::uint32_t x = 0; x < image.width; ++x) {
                    const std::uint8_t* p = cmyk_row.data() + std::size_t{x} * 4;
                    // With inverted values, 255 means no ink, so colour times black gives the
                    // light left over: 200 with black 128 is 200 * 128 / 255 = 100.
                    for (int c = 0; c < 3; ++c) target[std::size_t{x} * 3 + c] = static_cast<std::uint8_t>(p[c] * p[3] / 255);
                }
            }
        }
        jpeg_finish_decompress(&cinfo_);
        return true;
    }

    const std::string& error() const { return error_.message; }

private:
    std::span<const std::uint8_t> bytes_;
    jpeg_decompress_struct cinfo_{};
    JpegError error_;
    jpeg_progress_mgr progress_{};
    // Tells the destructor whether there is a decompressor to destroy; it stays false if open()
    // was never called.
    bool created_ = false;
    bool cmyk_ = false;
};

// Gives open() the Result form for the two metadata calls, which the shared templates do not
// cover.
Result<void> open_reader(JpegReader& reader) {
    if (!reader.open()) return Err(AppError::processing(reader.error()));
    return {};
}

class JpegWriter {
public:
    ~JpegWriter() {
        if (created_) jpeg_destroy_compress(&cinfo_);
        // The output buffer is allocated by libjpeg with malloc and belongs to the caller, so
        // destroying the compressor does not free it.
        if (buffer_) std::free(buffer_);
    }

    bool write(const Image& image, int quality, std::span<const std::uint8_t> icc) {
        cinfo_.err = jpeg_std_error(&error_.manager);
        error_.manager.error_exit = on_jpeg_error;
        error_.manager.emit_message = on_jpeg_message;
        const bool grey = image.channels <= 2;
        const int components = grey ? 1 : 3;
        // Allocated before setjmp, so a jump out of libjpeg lands where this vector is still alive
        // and gets destroyed normally.
        std::vector<std::uint8_t> row(std::size_t{image.width} * components);
        if (setjmp(error_.jump)) return false;
        jpeg_create_compress(&cinfo_);
        created_ = true;
        jpeg_mem_dest(&cinfo_, &buffer_, &size_);
        cinfo_.image_width = image.width;
        cinfo_.image_height = image.height;
        cinfo_.input_components = components;
        cinfo_.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
        // The defaults depend on in_color_space, so that is set first; the quality follows, since
        // the defaults would overwrite it.
        jpeg_set_defaults(&cinfo_);
        jpeg_set_quality(&cinfo_, quality, TRUE);
        jpeg_start_compress(&cinfo_, TRUE);
        // The profile is a set of markers and has to go between the start of compression and the
        // first row.
        if (!icc.empty()) jpeg_write_icc_profile(&cinfo_, icc.data(), static_cast<unsigned int>(icc.size()));
        while (cinfo_.next_scanline < cinfo_.image_height) {
            const std::uint8_t* source = image.pixels.data() + std::size_t{cinfo_.next_scanline} * image.width * image.channels;
            // Copies the colour samples and steps over alpha: for RGBA, pixel 2 is read at offset
            // 8 and written at offset 6.
            for (std::uint32_t x = 0; x < image.width; ++x)
                std::memcpy(&row[std::size_t{x} * components], source + std::size_t{x} * image.channels, components);
            JSAMPROW pointer = row.data();
            jpeg_write_scanlines(&cinfo_, &pointer, 1);
        }
        jpeg_finish_compress(&cinfo_);
        return true;
    }

    // Valid only after write() has returned true, because finishing the compression is what
    // settles the buffer and its size.
    std::vector<std::uint8_t> take() const { return std::vector<std::uint8_t>(buffer_, buffer_ + size_); }
    const std::string& error() const { return error_.message; }

private:
    jpeg_compress_struct cinfo_{};
    JpegError error_;
    unsigned char* buffer_ = nullptr;
    unsigned long size_ = 0;
    bool created_ = false;
};

} // namespace

namespace detail {

Result<ImageInfo> jpeg_info(std::span<const std::uint8_t> bytes) { return info_with<JpegReader>(bytes); }

Result<std::vector<std::uint8_t>> jpeg_icc(std::span<const std::uint8_t> bytes) {
    JpegReader reader(bytes);
    TRY(open_reader(reader));
    std::vector<std::uint8_t> icc;
    if (!reader.icc(icc)) return Err(AppError::processing(reader.error()));
    return icc;
}

Result<Orientation> jpeg_orientation(std::span<const std::uint8_t> bytes) {
    JpegReader reader(bytes);
    TRY(open_reader(reader));
    return reader.orientation();
}

Result<Image> jpeg_decode(std::span<const std::uint8_t> bytes, std::uint64_t max_decoded_bytes) {
    return decode_with<JpegReader>(bytes, max_decoded_bytes);
}

} // namespace detail

Result<std::vector<std::uint8_t>> encode_jpeg(const Image& image, int quality, std::span<const std::uint8_t> icc) {
    // Refuses channel counts outside 1 to 4 as well, since write() derives its copy width from
    // them.
    if (image.width == 0 || image.height == 0 || image.channels < 1 || image.channels > 4)
        return Err(AppError::processing("cannot encode an empty image"));
    JpegWriter writer;
    if (!writer.write(image, quality, icc)) return Err(AppError::processing(writer.error()));
    return writer.take();
}

} // namespace tovalo::platform::image
