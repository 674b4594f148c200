/*
 * Draws an SVG into a JPEG or PNG rendition by running a separate renderer program, so that a
 * crash or memory exhaustion ends that process and not the application. A request first waits for
 * one of a limited number of turns, then reads the source through its admitted descriptor, draws
 * into a temporary file and publishes it under the final name. Reading and drawing block and
 * therefore run through spawn_blocking.
 */
#include "remote_api/handlers/files/media/svg_rendition.hpp"

#include "error/app_error.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/process/child.hpp"
#include "platform/text/utf8.hpp"
#include "remote_api/handlers/files/content/preview_source.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "remote_api/handlers/files/media/media_rendition_cache.hpp"
#include "svg_renderer/drawing.hpp"
#include "utils/binaries/bundled.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

namespace tovalo::remote_api::handlers::files::media {

namespace {

namespace fs = std::filesystem;
namespace async = platform::async;

// The renderer's message of a failure, as it wrote it (its standard error
// holds nothing else), cut to a line's length should anything more be there.
std::string renderer_message(const std::string& stderr_bytes) {
    // Trimming comes before the cut at the first newline, so leading blank lines do not leave an
    // empty message. Without a newline find() gives npos and substr() keeps the whole text.
    std::string text(utils::text::trim(platform::text::from_utf8_lossy(stderr_bytes)));
    return error::cap_input(text.substr(0, text.find('\n')));
}

// Blocking: one drawing in a process of its own, writing the image to `output`.
std::expected<void, RpcError> draw_in_renderer(std::string svg, const fs::path& output, std::uint32_t bound,
                                               std::uint8_t quality, MediaRenditionOutputFormat format,
                                               platform::process::Duration limit) {
    // The SVG text itself is given to run() and not put among the arguments, which hold the size
    // bound, the quality, the format word and the output path. The quality is passed for a PNG as
    // well.
    const auto program = utils::binaries::resolve_bundled_binary_path(kSvgRendererProgram);
    if (!program)
        return std::unexpected(internal_failure(
            fmt::format("Failed to draw the SVG image: {} is not installed beside Tovalo", kSvgRendererProgram)));
    platform::process::Command command(*program);
    command.args({std::to_string(bound), std::to_string(quality),
                  format == MediaRenditionOutputFormat::Png ? "png" : "jpeg", output.string()});
    const auto started = std::chrono::steady_clock::now();
    auto ran = platform::process::run(command, limit, std::move(svg));
    // Both kinds of failure arrive as the same error, so the elapsed time tells them apart: with a
    // limit of 40 seconds, an error after 0.01 seconds is a failed start and one after 40 is the
    // time-out.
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
    // An unreadable SVG is the fault of the input and is answered as invalid parameters; the
    // endings below are internal failures. The renderer's own codes are compared before the
    // general reading of signals and exit code 1.
    if (code == svg_renderer::kExitUnreadable)
        return std::unexpected(RpcError::invalid_params(renderer_message(ran->stderr_bytes)));
    if (code == svg_renderer::kExitFailed) return std::unexpected(internal_failure(renderer_message(ran->stderr_bytes)));
    // What an allocation past the address-space limit ends in: an abort (the
    // allocators of C++, Rust and GLib), a fault, or a sanitizer's own exit.
    const auto signal = ran->status.signal;
    if ((signal && (*signal == SIGABRT || *signal == SIGSEGV || *signal == SIGBUS)) || code == 1)
        return std::unexpected(internal_failure(
            fmt::format("Failed to draw the SVG image: it needs more memory than a drawing may use ({} MiB)",
                        svg_renderer::kDrawingAddressSpaceBudget >> 20)));
    return std::unexpected(internal_failure(fmt::format("Failed to draw the SVG image: the renderer ended with {}",
                                                        ran->status.to_string())));
}

// One GiB; divided by 1,048,576 it appears in the refusal as 1024 MB. The size is checked before
// the buffer is allocated.
constexpr std::uint64_t kMaxSvgSourceBytes = 1'073'741'824;

// Blocking: the SVG as the admitted descriptor holds it, read from its start
// without blocking and never past the size it has now.
std::expected<std::string, RpcError> read_svg_source(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(internal_failure("Failed to read the SVG file: " + platform::fs::errno_text(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(RpcError::invalid_params("Preview target must be a file"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxSvgSourceBytes)
        return std::unexpected(RpcError::invalid_params(fmt::format(
            "The media source preview is too large for mobile. Limit: {} MB.", kMaxSvgSourceBytes / 1'048'576)));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    // pread() may give fewer bytes than asked, so the loop goes on from what it has. It names its
    // own offset, which leaves the descriptor's shared position alone for other users. A file that
    // shrank meanwhile ends the loop with a read of 0, and the buffer is cut to what was read.
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::unexpected(internal_failure("Failed to read the SVG file: " + platform::fs::errno_text(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// One semaphore for the whole process, made on first use, so requests for different files compete
// for the same turns.
async::Semaphore& drawing_turns() {
    static async::Semaphore turns(kSvgDrawingsAtOnce);
    return turns;
}

// At most half of the drawing limit: with 40 seconds a request waits no longer than 20 for its
// turn, and a shorter limit shortens the wait with it.
platform::process::Duration drawing_turn_wait() {
    return std::min<platform::process::Duration>(kSvgDrawingTurnWait, media_wait_limit() / 2);
}

} // namespace

async::Task<std::expected<void, RpcError>> create_svg_rendition(
    fs::path source, std::string content_version, fs::path final_path, FileMediaRenditionPurpose purpose,
    MediaRenditionOutputFormat format, std::shared_ptr<const platform::process::UniqueFd> source_file) {
    // A turn first: each phone request for another drawing would otherwise
    // start one more renderer.
    const auto wait = drawing_turn_wait();
    auto turn = co_await drawing_turns().acquire_for(wait);
    // An error from the wait and a wait that ended without a turn are answered alike, as a failure
    // the phone may retry.
    if (!turn || !*turn)
        co_return std::unexpected(RpcError::retryable_external_service_error(
            fmt::format("SVG drawings are busy: waited {} seconds for other drawings to finish.",
                        std::chrono::duration<double>(wait).count())));
    // Read after the turn is granted, so that requests still waiting do not each hold a whole SVG
    // in memory.
    auto bytes = co_await async::spawn_blocking([source_file] { return read_svg_source(source_file->get()); });
    if (!bytes) co_return std::unexpected(std::move(bytes).error());

    auto temporary = RenditionTempFile::create(final_path);
    if (!temporary) co_return std::unexpected(std::move(temporary).error());
    // The size bound, quality and time limit are fixed here, before the work moves to a blocking
    // thread. The lambda is mutable so that it can move the SVG text on instead of copying it.
    auto drawn = co_await async::spawn_blocking(
        [svg = std::move(*bytes), output = temporary->path(), bound = purpose_size_bound(purpose),
         quality = purpose_jpeg_quality_value(purpose), format, limit = media_wait_limit()]() mutable {
            return draw_in_renderer(std::move(svg), output, bound, quality, format, limit);
        });
    if (!drawn) co_return std::unexpected(std::move(drawn).error());
    // Publishing starts no renderer, so the turn is given back first and the next drawing can
    // begin. On the early returns above, the turn is released as the coroutine's locals are
    // destroyed.
    turn->reset();
    co_return co_await content::publish_verified_preview(std::move(source), std::move(content_version),
                                                         temporary->path(), std::move(final_path), std::move(source_file));
}

} // namespace tovalo::remote_api::handlers::files::media
