/*
 * Decides whether a video path from the page may be rewritten and, if so, runs the remux on it.
 * Tests on the text of the path come first, then those that touch the file system, and the first
 * failure ends the task with its message. Containment is judged between canonical paths on both
 * sides, and the remux receives that same canonical path.
 */
#include "commands/media/ffmpeg/remux_sources.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "utils/media/ffmpeg/remux.hpp"
#include "utils/paths/components.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace tovalo::commands::media::ffmpeg {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kRemuxLogTarget = "app::commands::media::ffmpeg";

} // namespace

std::expected<std::vector<fs::path>, std::string> allowed_remux_roots(const platform::shell::AppHandle& app) {
    const auto& dirs = app.directories();
    if (dirs.local_data.empty())
        return std::unexpected("Failed to resolve app data directory: the application has no local data directory");
    if (dirs.cache.empty())
        return std::unexpected("Failed to resolve app cache directory: the application has no cache directory");
    std::vector<fs::path> roots;
    for (const auto& root : {dirs.local_data / "videos", dirs.cache / "media-previews"}) {
        std::error_code ec;
        auto canonical = fs::canonical(root, ec);
        // A folder that cannot be resolved is no error. If neither can be, the list is empty and
        // every path is later refused as outside the owned directories.
        if (!ec) roots.push_back(std::move(canonical));
    }
    return roots;
}

bool is_supported_remux_extension(const fs::path& path) {
    // A name such as ".mp4" is all stem: std::filesystem gives it no extension.
    auto extension = path.filename().extension().native();
    // The extension still carries its dot here, so "clip." yields just "." and is refused, while
    // "clip.MP4" goes on to become "mp4" and is accepted.
    if (extension.size() < 2 || !platform::text::is_valid_utf8(extension)) return false;
    extension.erase(0, 1);
    for (char& c : extension) c = platform::text::ascii_lower(c);
    return extension == "mp4" || extension == "webm";
}

platform::async::Task<std::expected<void, std::string>> remux_app_owned_video(
    std::shared_ptr<platform::shell::AppHandle> app, std::string path_text,
    std::optional<platform::process::Command> ffmpeg) {
    LOG_INFO(kRemuxLogTarget, "Remuxing app-owned video file");
    const fs::path path(path_text);
    if (!path.is_absolute()) co_return std::unexpected("Video file path must be absolute");
    if (!is_supported_remux_extension(path)) co_return std::unexpected("Video file extension is not supported for remuxing");
    struct stat st {};
    // This stat follows symbolic links, so a link whose target is gone is refused here.
    if (::stat(path.c_str(), &st) != 0) co_return std::unexpected("Video file does not exist");
    std::error_code ec;
    // Resolving links and ".." must come before the containment test: "videos/../other.mp4" begins
    // with the videos folder as text but lies outside it. The roots are canonical for the same
    // reason, since a linked parent folder would otherwise make an owned file look foreign.
    auto canonical = fs::canonical(path, ec);
    if (ec) co_return std::unexpected(fmt::format("Failed to resolve video path: {}", ec.message()));
    auto roots = allowed_remux_roots(*app);
    if (!roots) co_return std::unexpected(std::move(roots).error());
    const bool owned = std::ranges::any_of(
        *roots, [&](const fs::path& root) { return utils::paths::path_starts_with(canonical, root); });
    if (!owned) co_return std::unexpected("Video file is outside app-owned recording/cache directories");

    Result<void> remuxed;
    // The command is moved out of the optional, which is not read again afterwards.
    if (ffmpeg) remuxed = co_await utils::media::ffmpeg::remux_video_in_place_with(std::move(*ffmpeg), canonical);
    else remuxed = co_await utils::media::ffmpeg::remux_video_in_place(canonical);
    if (!remuxed) co_return std::unexpected(fmt::format("Failed to remux video: {}", remuxed.error().to_string()));
    LOG_INFO(kRemuxLogTarget, "Successfully remuxed app-owned video file");
    co_return std::expected<void, std::string>{};
}

} // namespace tovalo::commands::media::ffmpeg
