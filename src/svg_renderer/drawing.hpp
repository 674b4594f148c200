// Drawing an SVG image into a PNG or JPEG, the work of the program
// tovalo-svg-renderer: from memory with no base file (only embedded data-URL
// images are used; no file or address is ever resolved) with the system's
// fonts, the longer side equal to the bound; JPEG on white or transparent PNG.
// librsvg cannot be interrupted, so the drawing runs in a process of its own
// that its caller can kill.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::svg_renderer {

enum class DrawnFormat { Jpeg, Png };

struct DrawingFailure {
    // The document could not be read (the caller's input), else the drawing
    // or the encoding failed.
    bool unreadable = false;
    // "The SVG image cannot be read: {}", "The SVG image has no drawable
    // size", "Failed to encode the PNG: {}" or "Failed to encode the JPEG: {}".
    std::string message;
};

// The encoded image.
std::expected<std::vector<std::uint8_t>, DrawingFailure> render_svg(std::string_view svg, std::uint32_t bound,
                                                                  std::uint8_t jpeg_quality_value, DrawnFormat format);

// The canvas size: the document's size scaled so that its longer side is `bound`.
struct CanvasSize {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
};
CanvasSize svg_canvas_size(float width, float height, std::uint32_t bound);

// The program's exit statuses besides 0 (drawn): its standard error holds the
// failure's message alone.
inline constexpr int kExitUnreadable = 3;
inline constexpr int kExitFailed = 4;
inline constexpr int kExitUsage = 2;

// The program: "tovalo-svg-renderer {bound} {jpeg quality value} {png|jpeg}
// {output path}", the SVG document on standard input; writes the encoded
// image to the output path.
int run_svg_renderer(const std::vector<std::string>& args);

// The address space one drawing may take beyond what the program holds once
// it has started: a drawing at the largest bound needs a few hundred MiB.
inline constexpr std::uint64_t kDrawingAddressSpaceBudget = std::uint64_t{1} << 30;

// Limits this process's address space (RLIMIT_AS, soft and hard alike, so
// that nothing it runs can raise it again) to what it holds now and `budget`
// more, and keeps the memory it reserves without using it small (two malloc
// arenas, two threads for librsvg's parallel work). Counting from what is held
// at start bounds a sanitized build alike, whose shadow memory takes terabytes
// of address space before main. False when the limit could not be set.
bool limit_address_space(std::uint64_t budget);

} // namespace tovalo::svg_renderer
