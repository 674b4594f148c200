#include "remote_api/handlers/files/media/svg_rendition.hpp"

#include "commands/filesystem/html_preview/previews.hpp"
#include "error/app_error.hpp"
#include "platform/async/runtime.hpp"
#include "platform/process/child.hpp"
#include "platform/text/utf8.hpp"
#include "remote_api/handlers/files/content/preview_source.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "remote_api/handlers/files/media/media_rendition_cache.hpp"
#include "svg_renderer/drawing.hpp"
#include "utils/binaries/bundled.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tovalo::remote_api::handlers::files::media {

namespace {

namespace fs = std::filesystem;
namespace async = platform::async;

// The renderer's message of a failure, as it wrote it (its standard error
// holds nothing else), cut to a line's length should anything more be there.
std::string renderer_message(const std::string& stderr_bytes) {
    std::string text(utils::text::trim(platform::text::from_utf8_lossy(stderr_bytes)));
    return error::cap_input(text.substr(0, text.find('\n')));
}

// Blocking: one drawing in a process of its own, writing the image to `output`.
std::expected<void, RpcError> draw_in_renderer(std::string svg, const fs::path& output, std::uint32_t bound,
                                               std::uint8_t quality, MediaRenditionOutputFormat format,
                                               platform::process::Duration limit) {
    const auto program = utils::binaries::resolve_bundled_binary_path(kSvgRendererProgram);
    if (!program)
        return std::unexpected(internal_failure(
            fmt::format("Failed to draw the SVG image: {} is not installed beside Tovalo", kSvgRendererProgram)));
    platform::process::Command command(*program);
    command.args({std::to_string(bound), std::to_string(quality),
                  format == MediaRenditionOutputFormat::Png ? "png" : "jpeg", output.string()});
    const auto started = std::chrono::steady_clock::now();
    auto ran = platform::process::run(command, limit, std::move(svg));
    if (!ran) {
        // run() fails at once when the renderer cannot start, and only after
        // killing and reaping it when the limit passed.
        if (std::chrono::steady_clock::now() - started >= limit)
            return std::unexpected(internal_failure(
                fmt::format("Timed out drawing the SVG image after {} seconds", media_wait_seconds())));
        return std::unexpected(internal_failure("Failed to draw the SVG image: " + ran.error().detail()));
    }
    if (ran->status.success()) return {};
    const auto code = ran->status.code;
    if (code == svg_renderer::kExitUnreadable)
        return std::unexpected(RpcError::invalid_params(renderer_message(ran->stderr_bytes)));
    if (code == svg_renderer::kExitFailed) return std::unexpected(internal_failure(renderer_message(ran->stderr_bytes)));
    return std::unexpected(internal_failure(fmt::format("Failed to draw the SVG image: the renderer ended with {}",
                                                        ran->status.to_string())));
}

} // namespace

async::Task<std::expected<void, RpcError>> create_svg_rendition(fs::path source, std::string content_version,
                                                                fs::path final_path, FileMediaRenditionPurpose purpose,
                                                                MediaRenditionOutputFormat format) {
    auto bytes = co_await async::spawn_blocking([source]() -> std::expected<std::string, RpcError> {
        auto read = commands::filesystem::html_preview::read_resource_file(source);
        if (!read) return std::unexpected(internal_failure("Failed to read the SVG file: " + read.error().detail()));
        return std::string(read->begin(), read->end());
    });
    if (!bytes) co_return std::unexpected(std::move(bytes).error());

    auto temporary = RenditionTempFile::create(final_path);
    if (!temporary) co_return std::unexpected(std::move(temporary).error());
    auto drawn = co_await async::spawn_blocking(
        [svg = std::move(*bytes), output = temporary->path(), bound = purpose_size_bound(purpose),
         quality = purpose_jpeg_quality_value(purpose), format, limit = media_wait_limit()]() mutable {
            return draw_in_renderer(std::move(svg), output, bound, quality, format, limit);
        });
    if (!drawn) co_return std::unexpected(std::move(drawn).error());
    co_return co_await content::publish_verified_preview(std::move(source), std::move(content_version),
                                                         temporary->path(), std::move(final_path));
}

} // namespace tovalo::remote_api::handlers::files::media
