// The filesystem walk of the workspace file index: fixed skip names, the Codex
// storage folders, a depth limit and a file limit. Symbolic links are neither
// followed nor listed, and each canonical folder is walked at most once.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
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

// An entry of a listed folder as it is now, read through the folder's
// descriptor, never by a path: its own metadata, or for a link the metadata
// of what it leads to, with that place's canonical path (what a listing asks
// its exclusions about).
struct EntryMetadata {
    struct stat st {};
    std::optional<std::filesystem::path> link_target;
};

// Blocking. `name` (one component) in the open folder `folder`.
std::expected<EntryMetadata, std::error_code> entry_metadata_at(int folder, const std::string& name);

// Blocking. `relative` below the open folder `folder`: every folder on the way
// entered with O_NOFOLLOW | O_DIRECTORY from the one before (a folder swapped
// for a link since it was listed is ELOOP or ENOTDIR, never followed), the
// last component as entry_metadata_at reads it. "." and ".." are refused.
std::expected<EntryMetadata, std::error_code> entry_metadata_beneath(int folder, const std::filesystem::path& relative);

// Sorts in path order and removes adjacent equal paths.
void sort_and_dedup_paths(std::vector<std::filesystem::path>& paths);

} // namespace tovalo::utils::workspace
