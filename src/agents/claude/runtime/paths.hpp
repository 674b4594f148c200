// Where the packaged Claude runtime lies: the "claude" folder of the
// application's resources holds the `node` program, the host script and the
// `claude` command-line tool.
#pragma once

#include "error/app_error.hpp"

#include <filesystem>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::claude::runtime::paths {

struct ClaudePaths {
    std::filesystem::path node;
    std::filesystem::path entry;
    std::filesystem::path cli;

    // Resolved fresh before every start. The host script and then the tool
    // must be regular files: CONFIG_ERROR "The Claude runtime is not
    // packaged: {path}". A missing `node` shows when it is started.
    static Result<ClaudePaths> resolve(const platform::shell::AppHandle& app);
};

} // namespace tovalo::agents::claude::runtime::paths
