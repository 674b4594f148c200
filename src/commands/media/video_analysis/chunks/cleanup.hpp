// The owner of one run's chunk directory: whichever way the run leaves its
// scope (an answer, a failure, an abandoned task), the directory goes with it.
#pragma once

#include <filesystem>

namespace tovalo::commands::media::video_analysis::chunks::cleanup {

class CleanupGuard {
public:
    explicit CleanupGuard(std::filesystem::path dir) : dir_(std::move(dir)) {}
    // Removes the directory with everything in it, synchronously; a failure
    // is only logged, and a directory that never existed is skipped silently.
    ~CleanupGuard();
    CleanupGuard(const CleanupGuard&) = delete;
    CleanupGuard& operator=(const CleanupGuard&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

} // namespace tovalo::commands::media::video_analysis::chunks::cleanup
