/*
 * Builds the three paths of the packaged runtime and returns them only if the script and the tool
 * exist as regular files.
 */
#include "agents/claude/runtime/paths.hpp"

#include "platform/shell/app_handle.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tovalo::agents::claude::runtime::paths {

namespace fs = std::filesystem;

namespace {

Result<void> require_packaged(const fs::path& path) {
    std::error_code ec;
    // With an error code the check does not throw, so a missing file, a folder and an unreadable
    // path all end in the same error.
    if (fs::is_regular_file(path, ec)) return {};
    return Err(AppError::config_error(fmt::format("The Claude runtime is not packaged: {}", path.string())));
}

} // namespace

Result<ClaudePaths> ClaudePaths::resolve(const platform::shell::AppHandle& app) {
    const fs::path& resources = app.directories().resources;
    // With an empty base the paths would become relative to the working directory.
    if (resources.empty()) return Err(AppError::shell_error("The application's resource directory is unknown."));
    const fs::path folder = resources / "claude";
    ClaudePaths paths{folder / "node", folder / "host" / "entry.mjs", folder / "claude"};
    TRY(require_packaged(paths.entry));
    TRY(require_packaged(paths.cli));
    return paths;
}

} // namespace tovalo::agents::claude::runtime::paths
