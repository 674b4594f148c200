// Renditions of SVG images, drawn rather than converted, by the program
// tovalo-svg-renderer (src/svg_renderer): from memory with no base file, with
// the system's fonts, the longer side equal to the purpose's bound; JPEG on
// white or transparent PNG. Each drawing is a process of its own, killed when
// it passes media_wait_limit(), so that no drawing outlives its refusal.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "platform/process/child.hpp"
#include "remote_api/handlers/files/media/media_formats.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::remote_api::handlers::files::media {

// The drawing program, looked for beside the running executable.
inline constexpr std::string_view kSvgRendererProgram = "tovalo-svg-renderer";

// At most this many drawings run at once: a renderer may hold its whole
// memory budget and two or three cores. A drawing waits for its turn at most
// kSvgDrawingTurnWait (and never more than half of media_wait_limit()).
inline constexpr std::size_t kSvgDrawingsAtOnce = 2;
inline constexpr std::chrono::seconds kSvgDrawingTurnWait{10};

// Reads the SVG from `source_file` (the descriptor admitted and hashed, read
// without blocking and no further than its size, at most 1 GiB), draws it in
// a tovalo-svg-renderer process within media_wait_limit() (past it the
// process is killed: -32603 "Timed out drawing the SVG image after {}
// seconds") and publishes the encoded image at `final_path` while the source
// still has `content_version`. Refusals before drawing: -32006 "SVG drawings
// are busy: waited {} seconds for other drawings to finish." The drawing's own
// failures: -32602 "The SVG image cannot be read: {}", -32603 "The SVG image
// has no drawable size", "Failed to encode the PNG: {}", "Failed to encode
// the JPEG: {}", "Failed to draw the SVG image: it needs more memory than a
// drawing may use ({} MiB)" or "Failed to draw the SVG image: {}".
platform::async::Task<std::expected<void, RpcError>> create_svg_rendition(
    std::filesystem::path source, std::string content_version, std::filesystem::path final_path,
    FileMediaRenditionPurpose purpose, MediaRenditionOutputFormat format,
    std::shared_ptr<const platform::process::UniqueFd> source_file);

} // namespace tovalo::remote_api::handlers::files::media
