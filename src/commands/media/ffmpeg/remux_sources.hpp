// Which videos the remux command may rewrite: only the application's own,
// below its recordings folder or its media preview cache, in a container it
// knows how to copy.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "platform/process/command.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::media::ffmpeg {

// <local data>/videos and <cache>/media-previews, in that order, canonical;
// a root that cannot be canonicalised (not made yet) is left out. The error
// texts: "Failed to resolve app data directory: {}", "Failed to resolve app
// cache directory: {}".
std::expected<std::vector<std::filesystem::path>, std::string> allowed_remux_roots(
    const platform::shell::AppHandle& app);

// The last component's extension, ASCII lower-cased, is "mp4" or "webm".
bool is_supported_remux_extension(const std::filesystem::path& path);

// The remux command's work on the path the page gave: the checks in order
// (absolute, extension, existence, canonical form, roots, containment), then
// the in-place remux of the canonical path. The error is the message the page
// is answered with. `ffmpeg`: the program to run (tests); the application's
// own when none.
platform::async::Task<std::expected<void, std::string>> remux_app_owned_video(
    std::shared_ptr<platform::shell::AppHandle> app, std::string path,
    std::optional<platform::process::Command> ffmpeg = std::nullopt);

} // namespace tovalo::commands::media::ffmpeg
