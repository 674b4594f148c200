// The filesystem walk of the workspace file index: fixed skip names, the Codex
// storage folders, a depth limit and a file limit. Symbolic links are neither
// followed nor listed, and each canonical folder is walked at most once.
#pragma once

#include "platform/process/child.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tovalo::utils::workspace {

inline constexpr std::size_t kMaxWalkDepth = 32;
inline constexpr std::size_t kMaxWalkFiles = 25'000;

// True when an ordinary component is ".codex" or begins with ".codex-".
bool path_has_codex_storage_component(const std::filesystem::path& path);

// True for a final component that is a skip name, missing, not UTF-8 or ends
// in ".egg-info", and for any path with a Codex storage component.
bool should_skip_path(const std::filesystem::path& path);

// Walks `path` (at `depth` below the start), appending the regular files it
// finds, relative to `root`, to `out`. `root` is canonical and is opened as
// it is, following no link: a root that is a link now (or lies under one)
// gives nothing. Never fails: unreadable paths are passed over.
void collect_filesystem_workspace_files(const std::filesystem::path& root, const std::filesystem::path& path,
                                        std::size_t depth, std::set<std::filesystem::path>& visited,
                                        std::vector<std::filesystem::path>& out);

// The folders of a walk by descriptor below an open folder: each entered
// from the one before with O_NOFOLLOW | O_DIRECTORY (a folder swapped for a
// link since it was listed is ELOOP or ENOTDIR, never followed), and those a
// run of paths shares entered once, so that a listing of sorted paths costs
// one open per folder, not one per path and level. Never by a path.
class FolderChain {
public:
    // `root` stays the caller's, open for as long as the chain is used.
    explicit FolderChain(int root) : root_(root) {}
    // Blocking. The metadata of `relative` (no "." or "..": EXDEV) below the
    // root: the last component's own, a link's as a link, unless
    // `follow_last`, when it is where that link leads now.
    std::expected<struct stat, std::error_code> metadata(const std::filesystem::path& relative, bool follow_last);
    // Blocking. The last component of `relative` opened for reading in its
    // folder, without following it and without blocking (a FIFO opens at once).
    std::expected<platform::process::UniqueFd, std::error_code> open_file(const std::filesystem::path& relative);

private:
    // The folder holding the last component, entered, and that component.
    std::expected<std::pair<int, std::string>, std::error_code> parent_of(const std::filesystem::path& relative);

    int root_;
    std::vector<std::pair<std::string, platform::process::UniqueFd>> held_;
};

// Sorts in path order and removes adjacent equal paths.
void sort_and_dedup_paths(std::vector<std::filesystem::path>& paths);

} // namespace tovalo::utils::workspace
