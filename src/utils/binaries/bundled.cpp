/*
 * Finds a bundled program by building a list of folders and testing two file names in each. The
 * folder list is rebuilt on each call to resolve_bundled_binary_path, so nothing is cached.
 */
#include "utils/binaries/bundled.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tovalo::utils::binaries {

std::vector<std::filesystem::path> bundled_binary_candidate_dirs() {
    std::vector<std::filesystem::path> dirs;
    std::error_code ec;
    // The link names the real executable, however it was started. If it can't be read, this folder
    // is left out.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) dirs.push_back(exe.parent_path());
#ifndef NDEBUG
    // Development fallbacks: only in debug builds, never in a release.
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
        dirs.push_back(cwd / "binaries");
        dirs.push_back(cwd / kShellSourceFolder / "binaries");
        dirs.push_back(cwd / "desktop" / kShellSourceFolder / "binaries");
    }
#endif
    return dirs;
}

std::optional<std::filesystem::path> resolve_binary_in_dirs(std::string_view name,
                                                            const std::vector<std::filesystem::path>& dirs) {
    // On x86_64, "ffmpeg" also gives "ffmpeg-x86_64-unknown-linux-gnu". The plain name wins within
    // a folder, but an earlier folder beats both.
    const std::string names[] = {std::string(name), fmt::format("{}-{}", name, kTargetTriple)};
    for (const auto& dir : dirs) {
        for (const auto& candidate : names) {
            auto path = dir / candidate;
            std::error_code ec;
            if (std::filesystem::is_regular_file(path, ec)) return path;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> resolve_bundled_binary_path(std::string_view name) {
    return resolve_binary_in_dirs(name, bundled_binary_candidate_dirs());
}

} // namespace tovalo::utils::binaries
