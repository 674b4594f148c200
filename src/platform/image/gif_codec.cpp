/*
 * Reads a GIF through giflib from a byte span and composes its frames one at a time on a
 * persistent RGBA canvas. open() must succeed before the other calls, since they use the giflib
 * handle it creates. next_frame() then walks the records, gathering graphics control data until an
 * image arrives, and read_image() undoes the previous frame as its disposal mode asks, draws the
 * new one and returns a copy of the canvas. Frames thus depend on those before them and can be
 * read in file order only.
 */
#include "platform/image/codecs.hpp"

#include "platform/dl/libraries.hpp"

#include <gif_lib.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace tovalo::platform::image {
namespace {

struct GifSource {
    std::span<const std::uint8_t> bytes;
    std::size_t offset = 0;
};

// The giflib input callback. offset stays at or below the size, so the subtraction cannot wrap,
// and a negative length is treated as 0. At the end of the data it returns fewer bytes than asked,
// which giflib takes as a read failure.
int read_from_memory(GifFileType* gif, GifByteType* out, int length) {
    auto* source = static_cast<GifSource*>(gif->UserData);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)),
                                                source->bytes.size() - source->offset);
    // An empty span may have no data pointer at all: memcpy from null is undefined even for 0 bytes.
    if (n > 0) std::memcpy(out, source->bytes.data() + source->offset, n);
    source->offset += n;
    return static_cast<int>(n);
}

std::string gif_error_text(int code) {
    const char* text = GifErrorString(code);
    return text ? text : fmt::format("GIF error {}", code);
}

// Frames composed on an RGBA canvas as the disposal modes prescribe; the
// canvas starts transparent, and "background" disposal clears to transparent.
class GifAnimation final : public AnimationReader {
public:
    explicit GifAnimation(std::span<const std::uint8_t> bytes) : source_{bytes} {}
    ~GifAnimation() override {
        if (gif_) {
            int ignored = 0;
            DGifCloseFile(gif_, &ignored);
        }
    }

    Result<void> open() {
        // Comes before the first giflib call; when it fails, gif_ stays null and the destructor
        // has nothing to close.
        TRY(dl::libgif.require());
        if (source_.bytes.empty()) return Err(AppError::processing("GIF is empty"));
        int error = 0;
        // giflib keeps the address of source_ as its UserData, so this object must stay where it
        // is once opened.
        gif_ = DGifOpen(&source_, read_from_memory, &error);
        if (!gif_) return Err(AppError::processing(gif_error_text(error)));
        return {};
    }

    std::uint32_t canvas_width() const override { return static_cast<std::uint32_t>(std::max(gif_->SWidth, 0)); }
    std::uint32_t canvas_height() const override { return static_cast<std::uint32_t>(std::max(gif_->SHeight, 0)); }

    Result<std::optional<Image>> next_frame() override {
        // Fresh for each call, so one frame's delay, transparency and disposal do not leak into
        // the next. It lives outside the loop because the control extension comes before the image
        // it applies to.
        GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
        for (;;) {
            GifRecordType type = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(gif_, &type) == GIF_ERROR) return failed();
            if (type == TERMINATE_RECORD_TYPE) return std::optional<Image>{};
            if (type == EXTENSION_RECORD_TYPE) {
                int code = 0;
                GifByteType* extension = nullptr;
                if (DGifGetExtension(gif_, &code, &extension) == GIF_ERROR) return failed();
                // extension[0] is the length of the block and the data follows it; a control block
                // needs 4 bytes.
                if (code == GRAPHICS_EXT_FUNC_CODE && extension && extension[0] >= 4)
                    DGifExtensionToGCB(extension[0], extension + 1, &control);
                // The remaining sub-blocks have to be read to their end, or the next record type
                // would be taken from the middle of this extension.
                while (extension) {
                    if (DGifGetExtensionNext(gif_, &extension) == GIF_ERROR) return failed();
                }
                continue;
            }
            if (type == IMAGE_DESC_RECORD_TYPE) return read_image(control);
            return Err(AppError::processing("unexpected GIF record"));
        }
    }

private:
    Result<std::optional<Image>> failed() const { return Err(AppError::processing(gif_error_text(gif_->Error))); }

    Result<std::optional<Image>> read_image(const GraphicsControlBlock& control) {
        if (DGifGetImageDesc(gif_) == GIF_ERROR) return failed();
        const std::uint32_t width = canvas_width(), height = canvas_height();
        if (width == 0 || height == 0) return Err(AppError::processing("GIF canvas is empty"));
        // Allocated at the first image, so reading just the canvas size costs no pixel memory.
        if (canvas_.empty()) canvas_.assign(TRY(detail::buffer_size(std::uint64_t{width} * height, 4)), 0);
        // Has to run before the canvas is saved or drawn on: both must start from what the
        // previous frame leaves behind.
        dispose_previous();

        const GifImageDesc& desc = gif_->Image;
        // A frame's own colour table takes precedence over the one shared by the whole file.
        const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif_->SColorMap;
        if (!map) return Err(AppError::processing("GIF frame has no colour table"));
        if (desc.Width <= 0 || desc.Height <= 0) return Err(AppError::processing("GIF frame is empty"));
        // Every row of a frame is decoded, also the rows that fall outside the
        // canvas, so a frame may cost no more than the canvas the caller
        // agreed to pay for; offsets that put part of it outside stay clipped.
        if (std::uint64_t{static_cast<std::uint32_t>(desc.Width)} * static_cast<std::uint32_t>(desc.Height) >
            std::uint64_t{width} * height)
            return Err(AppError::processing(fmt::format("GIF frame of {}x{} pixels is larger than its {}x{} canvas",
                                                        desc.Width, desc.Height, width, height)));
        // Taken before drawing, so that the next call can bring back the canvas as it was without
        // this frame.
        if (control.DisposalMode == DISPOSE_PREVIOUS) saved_ = canvas_;

        std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
        // Draws the decoded line at its place on the canvas. Coordinates are widened before the
        // offset is added, and pixels outside the canvas are skipped. A transparent index leaves
        // the pixel below as it was; an index past the colour table becomes opaque black.
        auto draw_row = [&](int row) {
            const long long y = static_cast<long long>(desc.Top) + row;
            if (y < 0 || y >= height) return;
            for (int x = 0; x < desc.Width; ++x) {
                const long long cx = static_cast<long long>(desc.Left) + x;
                if (cx < 0 || cx >= width) continue;
                const int index = line[static_cast<std::size_t>(x)];
                // With no transparent colour set, the field is -1, which no 8-bit index equals.
                if (index == control.TransparentColor) continue;
                std::uint8_t* p = &canvas_[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(cx)) * 4];
                if (index < map->ColorCount) {
                    p[0] = map->Colors[index].Red;
                    p[1] = map->Colors[index].Green;
                    p[2] = map->Colors[index].Blue;
                } else {
                    p[0] = p[1] = p[2] = 0;
                }
                p[3] = 255;
            }
        };
        if (desc.Interlace) {
            static constexpr int offsets[] = {0, 4, 2, 1};
            static constexpr int steps[] = {8, 8, 4, 2};
            // Interlaced rows are stored in four passes. For a height of 10 they arrive as 0, 8,
            // then 4, then 2, 6, then 1, 3, 5, 7, 9, and each is drawn at its real position.
            for (int pass = 0; pass < 4; ++pass) {
                for (int row = offsets[pass]; row < desc.Height; row += steps[pass]) {
                    if (DGifGetLine(gif_, line.data(), desc.Width) == GIF_ERROR) return failed();
                    draw_row(row);
                }
            }
        } else {
            for (int row = 0; row < desc.Height; ++row) {
                if (DGifGetLine(gif_, line.data(), desc.Width) == GIF_ERROR) return failed();
                draw_row(row);
            }
        }
        // Recorded once all rows are read; the disposal itself waits for the next image, as the
        // frame must first be shown whole.
        previous_disposal_ = control.DisposalMode;
        previous_rect_ = {desc.Left, desc.Top, desc.Width, desc.Height};
        return std::optional<Image>{Image{width, height, 4, canvas_}};
    }

    // Clears just the previous frame's rectangle, with the same clipping as the drawing, or
    // restores the saved canvas. Other modes leave the pixels in place.
    void dispose_previous() {
        if (previous_disposal_ == DISPOSE_BACKGROUND) {
            const std::uint32_t width = canvas_width(), height = canvas_height();
            for (int row = 0; row < previous_rect_[3]; ++row) {
                const long long y = static_cast<long long>(previous_rect_[1]) + row;
                if (y < 0 || y >= height) continue;
                for (int x = 0; x < previous_rect_[2]; ++x) {
                    const long long cx = static_cast<long long>(previous_rect_[0]) + x;
                    if (cx < 0 || cx >= width) continue;
                    std::memset(&canvas_[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(cx)) * 4], 0, 4);
                }
            }
        } else if (previous_disposal_ == DISPOSE_PREVIOUS && !saved_.empty()) {
            canvas_ = saved_;
        }
        // Prevents a second disposal if the frame now being read fails before it records its own
        // mode.
        previous_disposal_ = DISPOSAL_UNSPECIFIED;
    }

    GifSource source_;
    GifFileType* gif_ = nullptr;
    std::vector<std::uint8_t> canvas_;
    std::vector<std::uint8_t> saved_;
    int previous_disposal_ = DISPOSAL_UNSPECIFIED;
    // Left, top, width and height of the last frame drawn, not yet clipped to the canvas.
    std::array<int, 4> previous_rect_{};
};

} // namespace

namespace detail {

// Opening reads the screen size and no frame. The 4 channels match the RGBA canvas that
// next_frame() returns.
Result<ImageInfo> gif_info(std::span<const std::uint8_t> bytes) {
    GifAnimation reader(bytes);
    TRY(reader.open());
    return ImageInfo{reader.canvas_width(), reader.canvas_height(), 4, 1};
}

Result<std::unique_ptr<AnimationReader>> gif_open(std::span<const std::uint8_t> bytes) {
    // Built on the heap before open(), so returning the pointer does not move the source that
    // giflib refers to.
    auto reader = std::make_unique<GifAnimation>(bytes);
    TRY(reader->open());
    return std::unique_ptr<AnimationReader>(std::move(reader));
}

} // namespace detail
} // namespace tovalo::platform::image
