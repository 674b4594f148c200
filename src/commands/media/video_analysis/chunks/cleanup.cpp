/*
 * Deletes a run's chunk directory when its guard is destroyed, going through error codes so that a
 * filesystem error does not throw out of the destructor.
 */
#include "commands/media/video_analysis/chunks/cleanup.hpp"

#include "platform/log/log.hpp"

#include <system_error>

namespace tovalo::commands::media::video_analysis::chunks::cleanup {

CleanupGuard::~CleanupGuard() {
    std::error_code ec;
    // Looks at the path itself, so a dangling link still counts as present.
    const auto status = std::filesystem::symlink_status(dir_, ec);
    if (ec || !std::filesystem::exists(status)) return;
    std::filesystem::remove_all(dir_, ec);
    if (ec) {
        LOG_WARN("app::commands::media::video_analysis::chunks::cleanup", "Failed to cleanup chunk directory \"{}\": {}",
                 dir_.string(), ec.message());
    }
}

} // namespace tovalo::commands::media::video_analysis::chunks::cleanup
