/*
 * Turns SVG text into a 1920 by 1080 RGBA frame. parse_tree makes sure librsvg is available, gives
 * the calling thread the embedded font, parses the text and settles the document's size;
 * render_svg starts from that tree, paints it over a dark background with cairo and repacks the
 * pixels. The font configuration is built once and shared by the process, while the font map that
 * uses it is set once per thread. Failures come back as sentences for the caller.
 */
#include "services/agent_tools/explainer_video/scenes/render.hpp"

#include "services/agent_tools/explainer_video/scenes/librsvg.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <fmt/format.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

// The scene font is built into the program (see fonts/README.md).
asm(".section .rodata\n"
    ".balign 16\n"
    ".global tovalo_scene_font_begin\n"
    "tovalo_scene_font_begin:\n"
    ".incbin \"" TOVALO_SCENE_FONT_PATH "\"\n"
    ".global tovalo_scene_font_end\n"
    "tovalo_scene_font_end:\n"
    ".previous\n");
// Declared as arrays and not as pointers, because the assembler labels mark the font bytes
// themselves: each name yields an address, and end minus begin is the font's length.
extern "C" const unsigned char tovalo_scene_font_begin[];
extern "C" const unsigned char tovalo_scene_font_end[];

namespace tovalo::services::agent_tools::explainer_video::scenes {

// Holds the reference that rsvg_handle_new_from_data returned and drops it on destruction. SvgTree
// keeps it behind a unique_ptr, so moving a tree moves only the pointer and the handle is released
// once.
struct SvgTree::Impl {
    RsvgHandle* handle = nullptr;
    double width = 100;
    double height = 100;
    ~Impl() {
        if (handle) g_object_unref(handle);
    }
};

SvgTree::SvgTree(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it, and Impl is defined only
// in this file.
SvgTree::~SvgTree() = default;
SvgTree::SvgTree(SvgTree&&) noexcept = default;
SvgTree& SvgTree::operator=(SvgTree&&) noexcept = default;
// Reads through impl_, so a tree that has been moved from must not be asked for its size.
double SvgTree::width() const { return impl_->width; }
double SvgTree::height() const { return impl_->height; }

namespace {

// The font configuration that holds the embedded font and nothing else. The
// font lives in an anonymous memory file, so no font file is ever written to
// disk and no system font directory is scanned.
FcConfig* scene_fonts() {
    // A function-local static is initialised once even when several threads arrive together; later
    // callers get the same pointer.
    static FcConfig* config = [] {
        FcConfig* cfg = FcConfigCreate();
        int fd = memfd_create("tovalo-scene-font", MFD_CLOEXEC);
        if (fd >= 0) {
            const auto* data = tovalo_scene_font_begin;
            auto size = static_cast<std::size_t>(tovalo_scene_font_end - tovalo_scene_font_begin);
            std::size_t written = 0;
            // write may take fewer bytes than it was offered, so each round continues after the
            // bytes already stored.
            while (written < size) {
                auto n = ::write(fd, data + written, size - written);
                if (n <= 0) break;
                written += static_cast<std::size_t>(n);
            }
            // Deliberately kept open for the life of the process: the font is
            // read through this path whenever a drawing thread loads it.
            auto path = fmt::format("/proc/self/fd/{}", fd);
            FcConfigAppFontAddFile(cfg, reinterpret_cast<const FcChar8*>(path.c_str()));
        }
        return cfg;
    }();
    return config;
}

// Text shaping takes the calling thread's default font map; every thread that
// draws a scene gets one that sees only the scene font.
void use_scene_fonts_on_this_thread() {
    thread_local bool done = false;
    if (done) return;
    PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (map) {
        // The configuration is attached before the map becomes the default, so no text is looked
        // up through the system's fonts in between.
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), scene_fonts());
        pango_cairo_font_map_set_default(PANGO_CAIRO_FONT_MAP(map));
        // The thread's default keeps its own reference to the map, so the one from creation is
        // dropped here.
        g_object_unref(map);
    }
    done = true;
}

// Takes ownership of the error: the message is copied before the object is freed. Null, or an
// error without a message, gives "unknown error".
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// Tries the pixel size first, then the view box, then 100 by 100. An SVG with only `viewBox="0 0
// 400 300"` has no pixel size, so it becomes 400 by 300. A zero width or height counts as absent,
// which keeps the later division by the size valid.
void declared_size(RsvgHandle* handle, double& width, double& height) {
    double w = 0, h = 0;
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h) && w > 0 && h > 0) {
        width = w;
        height = h;
        return;
    }
    gboolean has_width = FALSE, has_height = FALSE, has_viewbox = FALSE;
    RsvgLength lw{}, lh{};
    RsvgRectangle viewbox{};
    rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &lw, &has_height, &lh, &has_viewbox, &viewbox);
    if (has_viewbox && viewbox.width > 0 && viewbox.height > 0) {
        width = viewbox.width;
        height = viewbox.height;
        return;
    }
    width = 100;
    height = 100;
}

} // namespace

TextResult<SvgTree> parse_tree(std::string_view svg) {
    if (auto required = librsvg.require(); !required)
        return std::unexpected(fmt::format("The SVG cannot be drawn: {}", required.error().detail()));
    use_scene_fonts_on_this_thread();
    GError* error = nullptr;
    // From memory and without a base file: nothing outside the text can be loaded.
    RsvgHandle* handle =
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), static_cast<gsize>(svg.size()), &error);
    if (!handle) return std::unexpected(fmt::format("The SVG cannot be drawn: {}", take_error(error)));
    if (error) g_error_free(error);
    // Must come before declared_size, which converts physical units through this value: at 96 dpi
    // a width of `1in` is 96 pixels.
    rsvg_handle_set_dpi(handle, 96.0);
    auto impl = std::make_unique<SvgTree::Impl>();
    impl->handle = handle;
    declared_size(handle, impl->width, impl->height);
    return SvgTree(std::move(impl));
}

TextResult<Frame> render_svg(std::string_view svg) {
    auto tree = parse_tree(svg);
    if (!tree) return std::unexpected(std::move(tree).error());

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kFrameWidth, kFrameHeight);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::unexpected(std::string("Could not allocate a video frame."));
    }
    cairo_t* cr = cairo_create(surface);
    // Covering the whole surface first leaves every pixel opaque, even where the SVG draws
    // nothing.
    cairo_set_source_rgb(cr, 12 / 255.0, 18 / 255.0, 30 / 255.0);
    cairo_paint(cr);

    std::string failure;
    double w = tree->width();
    double h = tree->height();
    if (std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0) {
        // The axes are scaled separately: a 100 by 100 document gets 19.2 across and 10.8 down.
        // The viewport below is therefore given in the document's own units, not in frame pixels.
        cairo_scale(cr, kFrameWidth / w, kFrameHeight / h);
        RsvgRectangle viewport{0, 0, w, h};
        GError* error = nullptr;
        // A tree exists only once librsvg is required.
        if (!rsvg_handle_render_document(tree->impl().handle, cr, &viewport, &error)) {
            failure = fmt::format("The SVG cannot be drawn: {}", take_error(error));
        }
    }
    cairo_destroy(cr);
    if (!failure.empty()) {
        cairo_surface_destroy(surface);
        return std::unexpected(std::move(failure));
    }

    // Cairo requires a flush before its pixel memory is read directly, so that pending drawing has
    // arrived there.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    Frame frame(kFrameBytes);
    std::uint8_t* out = frame.data();
    for (int y = 0; y < kFrameHeight; ++y) {
        // Rows are found by the stride cairo reports, which may exceed the width in bytes.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < kFrameWidth; ++x) {
            // Cairo stores a pixel as one native 32-bit number with alpha on top, then red, green
            // and blue. The bare background is 0xFF0C121E and goes out as the bytes 0C 12 1E FF.
            // Colours are premultiplied by alpha, which changes nothing here because alpha is 255.
            std::uint32_t px = row[x];
            *out++ = static_cast<std::uint8_t>(px >> 16);
            *out++ = static_cast<std::uint8_t>(px >> 8);
            *out++ = static_cast<std::uint8_t>(px);
            *out++ = static_cast<std::uint8_t>(px >> 24);
        }
    }
    cairo_surface_destroy(surface);
    return frame;
}

} // namespace tovalo::services::agent_tools::explainer_video::scenes
