/*
 * Reads WebP files through libwebp: header facts, the ICC and EXIF chunks, still pixels and
 * animation frames. The entry points start from features() or chunk(), so a header or container
 * that cannot be read is refused before pixels are decoded. webp_decode holds the decoded size
 * against the caller's limit before allocating, then either decodes a still image straight into
 * its own buffer or takes the first frame of a WebPAnimation. webp_open hands out the same reader
 * for walking through the frames one by one.
 */
#include "platform/image/codecs.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <fmt/format.h>

#include <cstring>

namespace tovalo::platform::image {
namespace {

// The switch has no default, so a status outside the listed ones drops through to the generic text
// at the end.
std::string status_text(VP8StatusCode status) {
    switch (status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    }
    return "unknown WebP error";
}

Result<WebPBitstreamFeatures> features(std::span<const std::uint8_t> bytes) {
    WebPBitstreamFeatures features{};
    const auto status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK) return Err(AppError::processing(status_text(status)));
    // With both sides known to be positive, the callers can cast the signed sizes to unsigned
    // without changing them.
    if (features.width <= 0 || features.height <= 0) return Err(AppError::processing("WebP canvas is empty"));
    return features;
}

// The payload of a RIFF chunk such as "ICCP" or "EXIF"; empty when absent.
Result<std::vector<std::uint8_t>> chunk(std::span<const std::uint8_t> bytes, const char* fourcc) {
    // WebPData is a view, and the demuxer works on these bytes in place rather than on a copy.
    const WebPData data{bytes.data(), bytes.size()};
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux) return Err(AppError::processing("cannot parse the WebP container"));
    std::vector<std::uint8_t> payload;
    WebPChunkIterator iterator{};
    // Chunk numbers start at 1, so this asks for the first chunk of that name. The iterator is
    // released only when the lookup succeeded.
    if (WebPDemuxGetChunk(demux, fourcc, 1, &iterator)) {
        // Copied out because the chunk pointer must not be used once the iterator and the demuxer
        // are gone.
        payload.assign(iterator.chunk.bytes, iterator.chunk.bytes + iterator.chunk.size);
        WebPDemuxReleaseChunkIterator(&iterator);
    }
    WebPDemuxDelete(demux);
    return payload;
}

// The canvas comes from the header; the decoder, which allocates a canvas of
// its own, is made only when the first frame is asked for.
class WebPAnimation final : public AnimationReader {
public:
    // Keeps the span, not the bytes: the caller's buffer has to stay alive as long as the reader
    // does.
    WebPAnimation(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height)
        : bytes_(bytes), width_(width), height_(height) {}
    // decoder_ is still null if no frame was ever requested.
    ~WebPAnimation() override {
        if (decoder_) WebPAnimDecoderDelete(decoder_);
    }

    std::uint32_t canvas_width() const override { return width_; }
    std::uint32_t canvas_height() const override { return height_; }

    // Three outcomes: an image, an empty optional after the last frame, or an error. Each image is
    // the full composed canvas in RGBA, not just the rectangle that the frame changed.
    Result<std::optional<Image>> next_frame() override {
        if (!decoder_) {
            WebPAnimDecoderOptions options;
            if (!WebPAnimDecoderOptionsInit(&options)) return Err(AppError::processing("cannot set up the WebP decoder"));
            options.color_mode = MODE_RGBA;
            options.use_threads = 0;
            const WebPData data{bytes_.data(), bytes_.size()};
            decoder_ = WebPAnimDecoderNew(&data, &options);
            if (!decoder_) return Err(AppError::processing("cannot parse the WebP animation"));
            WebPAnimInfo info{};
            // The pixel copy below is sized from width_ and height_, not from the decoder's own
            // canvas, so the two have to agree.
            if (!WebPAnimDecoderGetInfo(decoder_, &info) || info.canvas_width != width_ || info.canvas_height != height_)
                return Err(AppError::processing("WebP canvas does not match its header"));
        }
        if (!WebPAnimDecoderHasMoreFrames(decoder_)) return std::optional<Image>{};
        std::uint8_t* canvas = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder_, &canvas, &timestamp) || !canvas)
            return Err(AppError::processing("corrupt WebP frame"));
        Image frame{width_, height_, 4, {}};
        // The canvas belongs to the decoder, which draws the next frame over it, so the frame
        // needs its own copy.
        frame.pixels.assign(canvas, canvas + std::size_t{width_} * height_ * 4);
        return std::optional<Image>{std::move(frame)};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint32_t width_;
    std::uint32_t height_;
    WebPAnimDecoder* decoder_ = nullptr;
};

} // namespace

namespace detail {

Result<ImageInfo> webp_info(std::span<const std::uint8_t> bytes) {
    const auto f = TRY(features(bytes));
    // An animation counts as 4 channels even without alpha, because its frames are decoded as
    // RGBA. That keeps the size worked out from this info in line with what webp_decode produces.
    return ImageInfo{static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height),
                     static_cast<std::uint8_t>(f.has_alpha || f.has_animation ? 4 : 3), 1};
}

Result<std::vector<std::uint8_t>> webp_icc(std::span<const std::uint8_t> bytes) { return chunk(bytes, "ICCP"); }

// A file without an EXIF chunk is no error here: exif_orientation then gets an empty payload.
Result<Orientation> webp_orientation(std::span<const std::uint8_t> bytes) {
    const auto exif = TRY(chunk(bytes, "EXIF"));
    return exif_orientation(exif);
}

Result<Image> webp_decode(std::span<const std::uint8_t> bytes, std::uint64_t max_decoded_bytes) {
    const auto f = TRY(features(bytes));
    const auto info = TRY(webp_info(bytes));
    // Checked before any pixel buffer exists, so a small file that declares a huge canvas costs no
    // memory.
    if (info.decoded_bytes() > max_decoded_bytes) return Err(decoded_size_refused(info.decoded_bytes(), max_decoded_bytes));
    if (f.has_animation) {
        WebPAnimation animation(bytes, info.width, info.height);
        auto frame = TRY(animation.next_frame());
        if (!frame) return Err(AppError::processing("WebP animation has no frames"));
        return std::move(*frame);
    }
    Image image{info.width, info.height, info.channels, {}};
    image.pixels.resize(TRY(buffer_size(std::uint64_t{info.width} * info.height, info.channels)));
    // Rows are packed without padding: an RGB image 100 pixels wide has a stride of 300 bytes.
    const int stride = static_cast<int>(info.width * info.channels);
    // Animations have returned by now, so 4 channels here means that the still image has alpha.
    const auto* done = info.channels == 4
                           ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(), stride)
                           : WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(), stride);
    if (!done) return Err(AppError::processing("corrupt WebP image"));
    return image;
}

// Reads just the header; faults in the frame data show up at the first next_frame().
Result<std::unique_ptr<AnimationReader>> webp_open(std::span<const std::uint8_t> bytes) {
    const auto f = TRY(features(bytes));
    return std::unique_ptr<AnimationReader>(
        std::make_unique<WebPAnimation>(bytes, static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height)));
}

} // namespace detail
} // namespace tovalo::platform::image
