// Renditions of SVG images, drawn rather than converted: from memory with no
// base file (only embedded data-URL images are used; no file or address is
// ever resolved) with the system's fonts, the longer side equal to the
// purpose's bound; JPEG on white or transparent PNG.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/files/media/media_formats.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::remote_api::handlers::files::media {

// Blocking. The encoded image; -32602 "The SVG image cannot be read: {}",
// -32603 "The SVG image has no drawable size", "Failed to encode the PNG: {}"
// or "Failed to encode the JPEG: {}".
std::expected<std::vector<std::uint8_t>, RpcError> render_svg(std::string_view svg, std::uint32_t bound,
                                                              std::uint8_t jpeg_quality_value,
                                                              MediaRenditionOutputFormat format);

// The canvas size: the document's size scaled so that its longer side is `bound`.
struct CanvasSize {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
};
CanvasSize svg_canvas_size(float width, float height, std::uint32_t bound);

// Reads the SVG, draws it on the blocking pool within media_wait_limit() and
// publishes the encoded image at `final_path` while the source still has
// `content_version`.
platform::async::Task<std::expected<void, RpcError>> create_svg_rendition(std::filesystem::path source,
                                                                          std::string content_version,
                                                                          std::filesystem::path final_path,
                                                                          FileMediaRenditionPurpose purpose,
                                                                          MediaRenditionOutputFormat format);

} // namespace tovalo::remote_api::handlers::files::media
