// Renditions of SVG images, drawn rather than converted, by the program
// tovalo-svg-renderer (src/svg_renderer): from memory with no base file, with
// the system's fonts, the longer side equal to the purpose's bound; JPEG on
// white or transparent PNG. Each drawing is a process of its own, killed when
// it passes media_wait_limit(), so that no drawing outlives its refusal.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "remote_api/handlers/files/media/media_formats.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovalo::remote_api::handlers::files::media {

// The drawing program, looked for beside the running executable.
inline constexpr std::string_view kSvgRendererProgram = "tovalo-svg-renderer";

// Reads the SVG, draws it in a tovalo-svg-renderer process within
// media_wait_limit() (past it the process is killed: -32603 "Timed out
// drawing the SVG image after {} seconds") and publishes the encoded image
// at `final_path` while the source still has `content_version`. The
// drawing's own failures: -32602 "The SVG image cannot be read: {}", -32603
// "The SVG image has no drawable size", "Failed to encode the PNG: {}",
// "Failed to encode the JPEG: {}" or "Failed to draw the SVG image: {}".
platform::async::Task<std::expected<void, RpcError>> create_svg_rendition(std::filesystem::path source,
                                                                          std::string content_version,
                                                                          std::filesystem::path final_path,
                                                                          FileMediaRenditionPurpose purpose,
                                                                          MediaRenditionOutputFormat format);

} // namespace tovalo::remote_api::handlers::files::media
