/*
 * Turns SVG bytes into an encoded PNG or JPEG. render_svg installs the system's fonts for the
 * thread, parses the document with librsvg, asks document_size and svg_canvas_size how large the
 * canvas is to be, paints on a cairo surface and passes the converted pixels to the encoder. The
 * font guard and the Owned struct undo everything on whichever return is taken, so a new early
 * return needs no clean-up of its own. A failure to parse is marked unreadable; the later failures
 * are not.
 */
#include "svg_renderer/drawing.hpp"

#include "platform/image/image.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovalo::svg_renderer {

namespace {

// Consumes the error: it is freed here even when the caller drops the text, and must not be used
// afterwards. Null gives "unknown error".
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// The system's fonts, loaded once for the process and shared read-only.
FcConfig* system_fonts() {
    // A failed load leaves null and is not tried again; the font map then keeps its own default
    // configuration.
    static FcConfig* const config = FcInitLoadConfigAndFonts();
    return config;
}

// librsvg shapes text with the calling thread's default font map: the system
// font map is installed for this drawing only and the thread's own put back.
class SystemFontsOnThisThread {
public:
    SystemFontsOnThisThread() : previous_(pango_cairo_font_map_get_default()) {
        // The getter only lends the map. Without a reference of our own, installing another
        // default could free it before the destructor puts it back.
        if (previous_) g_object_ref(previous_);
        // The FreeType kind is asked for by name because the fontconfig cast on the next line
        // holds only for such a map. Null when cairo was built without it: the thread's default
        // then stays in use.
        PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        if (map && system_fonts()) pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), system_fonts());
        if (map) {
            pango_cairo_font_map_set_default(PANGO_CAIRO_FONT_MAP(map));
            // The thread's default holds its own reference by now, so the one from creation is
            // dropped.
            g_object_unref(map);
        }
    }
    ~SystemFontsOnThisThread() {
        pango_cairo_font_map_set_default(previous_ ? PANGO_CAIRO_FONT_MAP(previous_) : nullptr);
        if (previous_) g_object_unref(previous_);
    }
    // A copy would release previous_ a second time.
    SystemFontsOnThisThread(const SystemFontsOnThisThread&) = delete;
    SystemFontsOnThisThread& operator=(const SystemFontsOnThisThread&) = delete;

private:
    PangoFontMap* previous_;
};

// What render_svg has made so far. A member stays null until its step is reached, so the
// destructor releases just what exists.
struct Owned {
    RsvgHandle* handle = nullptr;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    ~Owned() {
        if (cr) cairo_destroy(cr);
        if (surface) cairo_surface_destroy(surface);
        if (handle) g_object_unref(handle);
    }
};

// Width and height, else the view box, else 100 by 100.
void document_size(RsvgHandle* handle, double& width, double& height) {
    double w = 0, h = 0;
    // Fails when the sizes cannot be turned into pixels, as with percentages. A width of 100% with
    // a view box of 300 by 150 then gives 300 by 150.
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) {
        width = w;
        height = h;
        return;
    }
    gboolean has_width = FALSE, has_height = FALSE, has_viewbox = FALSE;
    RsvgLength lw{}, lh{};
    RsvgRectangle viewbox{};
    rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &lw, &has_height, &lh, &has_viewbox, &viewbox);
    width = has_viewbox ? viewbox.width : 100;
    height = has_viewbox ? viewbox.height : 100;
}

// Rounds one side to whole pixels and keeps it at 1 or more: 0.3 becomes 1, and so do NaN, zero
// and negative values.
std::uint32_t canvas_side(float value) {
    if (std::isnan(value) || value <= 0) return 1;
    const float rounded = std::round(value);
    // As a float the largest 32-bit value rounds up to 4294967296, so the test must be >=: casting
    // that number would be undefined.
    if (rounded >= static_cast<float>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(rounded));
}

// Straight RGBA from cairo's premultiplied native-endian ARGB.
platform::image::Image straight_rgba(cairo_surface_t* surface, std::uint32_t width, std::uint32_t height) {
    // Cairo may still hold drawing back; the pixels are complete only after the flush.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    platform::image::Image image{width, height, 4, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    std::uint8_t* out = image.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        // Rows are found by the stride, which is in bytes and may exceed width * 4.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t px = row[x];
            const unsigned a = px >> 24;
            auto channel = [a](unsigned premultiplied) {
                if (a == 0) return std::uint8_t{0};
                // Adding a / 2 rounds to nearest: alpha 128 with a stored 64 gives (16320 + 64) /
                // 128 = 128. The cap covers a stored value above its alpha, which would not fit
                // the byte.
                return static_cast<std::uint8_t>(std::min(255u, (premultiplied * 255 + a / 2) / a));
            };
            *out++ = channel((px >> 16) & 0xff);
            *out++ = channel((px >> 8) & 0xff);
            *out++ = channel(px & 0xff);
            *out++ = static_cast<std::uint8_t>(a);
        }
    }
    return image;
}

} // namespace

// A document of 200 by 50 with bound 1000 has scale 5 and gives 1000 by 250. A NaN side is left
// out of the comparison and ends as 1. With both sides 0 the scale is infinite, the products are
// NaN and the canvas is 1 by 1.
CanvasSize svg_canvas_size(float width, float height, std::uint32_t bound) {
    float longer = std::isnan(width) ? height : std::isnan(height) ? width : std::max(width, height);
    const float scale = static_cast<float>(bound) / longer;
    return CanvasSize{canvas_side(width * scale), canvas_side(height * scale)};
}

std::expected<std::vector<std::uint8_t>, DrawingFailure> render_svg(std::string_view svg, std::uint32_t bound,
                                                                  std::uint8_t jpeg_quality_value, DrawnFormat format) {
    // Declared before owned and so destroyed after it: the handle is gone before the thread's own
    // font map returns.
    SystemFontsOnThisThread fonts;
    Owned owned;
    GError* error = nullptr;
    // From memory and without a base file: only data URLs can be loaded.
    owned.handle =
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), static_cast<gsize>(svg.size()), &error);
    if (!owned.handle)
        return std::unexpected(DrawingFailure{true, fmt::format("The SVG image cannot be read: {}", take_error(error))});
    if (error) g_error_free(error);
    // Has to precede document_size, which converts physical units with it: 1in counts as 96
    // pixels.
    rsvg_handle_set_dpi(owned.handle, 96.0);

    double w = 100, h = 100;
    document_size(owned.handle, w, h);
    const auto size = svg_canvas_size(static_cast<float>(w), static_cast<float>(h), bound);
    // Cairo takes int sides; a bound of 3000000000 would turn negative in the cast below.
    if (size.width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
        size.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
        return std::unexpected(DrawingFailure{false, "The SVG image has no drawable size"});
    owned.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(size.width),
                                               static_cast<int>(size.height));
    // Cairo reports failure through the status of the surface, not by a null pointer. Sides beyond
    // its limit and a lack of memory both end here.
    if (cairo_surface_status(owned.surface) != CAIRO_STATUS_SUCCESS)
        return std::unexpected(DrawingFailure{false, "The SVG image has no drawable size"});
    owned.cr = cairo_create(owned.surface);
    if (format == DrawnFormat::Jpeg) {
        // JPEG has no alpha: the drawing is composited on white.
        cairo_set_source_rgba(owned.cr, 1, 1, 1, 1);
        cairo_paint(owned.cr);
    }
    // Without a usable size there is nothing to scale by, and the blank canvas is encoded as a
    // success.
    if (std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0) {
        // Each axis has its own factor because the sides were rounded separately: 300 by 200 at
        // bound 100 gives 100 by 67, so x scales by 0.3333 and y by 0.335.
        cairo_scale(owned.cr, size.width / w, size.height / h);
        RsvgRectangle viewport{0, 0, w, h};
        GError* draw_error = nullptr;
        // A document librsvg cannot draw in part keeps what it drew.
        if (!rsvg_handle_render_document(owned.handle, owned.cr, &viewport, &draw_error)) take_error(draw_error);
    }
    cairo_destroy(owned.cr);
    // Keeps the destructor of Owned from destroying the context again.
    owned.cr = nullptr;

    const auto image = straight_rgba(owned.surface, size.width, size.height);
    if (format == DrawnFormat::Png) {
        auto png = platform::image::encode_png(image);
        if (!png) return std::unexpected(DrawingFailure{false, "Failed to encode the PNG: " + png.error().detail()});
        return std::move(*png);
    }
    // A higher input means a lower quality: 0 gives 100, 5 gives 85, and from 17 on the result
    // stays at 50.
    const int quality = std::max(50, 100 - std::min(255, 3 * int{jpeg_quality_value}));
    auto jpeg = platform::image::encode_jpeg(image, quality);
    if (!jpeg) return std::unexpected(DrawingFailure{false, "Failed to encode the JPEG: " + jpeg.error().detail()});
    return std::move(*jpeg);
}

} // namespace tovalo::svg_renderer
