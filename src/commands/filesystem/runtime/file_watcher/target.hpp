// What one workspace watcher watches, how it is named in events, and which
// raw changes count for it.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::filesystem::runtime::file_watcher {

inline constexpr std::size_t kMaxPayloadPaths = 128;
inline constexpr std::size_t kMaxPayloadPathBytes = 65'536;

enum class WorkspaceFileWatchTargetKind { File, Directory };

// "file" or "directory"; none for any other text.
std::optional<WorkspaceFileWatchTargetKind> parse_target_kind(std::string_view text);
std::string_view target_kind_text(WorkspaceFileWatchTargetKind kind);

struct PayloadChangedPaths {
    std::vector<std::string> paths;
    // Too many changes to list: the whole target is to be reloaded.
    bool truncated = false;
};

// Built once when the watch starts; never changes.
struct WorkspaceFileWatchTarget {
    // The file as resolved for reading (not canonical), or the canonical directory.
    std::filesystem::path path;
    // "targetPath" of the events, and the one entry of a file's "changedPaths".
    std::string label;
    // Given to the platform watcher: the file's parent directory, or `path`.
    std::filesystem::path watch_root;
    // The canonical project directory; only a file target can be without one.
    std::optional<std::filesystem::path> project_root;
    WorkspaceFileWatchTargetKind kind = WorkspaceFileWatchTargetKind::File;
    // Absolute requests get absolute labels, relative ones labels relative to
    // the project root.
    bool path_was_absolute = false;

    static platform::async::Task<Result<WorkspaceFileWatchTarget>> resolve(
        WorkspaceFileWatchTargetKind kind, std::string path, std::optional<std::string> project_directory);
};

// The canonical project directory; none when absent or unresolvable.
std::optional<std::filesystem::path> canonical_project_root(const std::optional<std::string>& project_directory);
// Lossy UTF-8, "\" as "/", and "." for an empty path.
std::string normalized_path_display(const std::filesystem::path& path);
// `path` without a leading `root` (component-wise), then as display text.
std::string normalized_watch_path_label(const std::filesystem::path& path,
                                        const std::optional<std::filesystem::path>& root);

PayloadChangedPaths changed_paths_for_payload(const WorkspaceFileWatchTarget& target,
                                              const std::vector<std::filesystem::path>& changed, bool overflowed);

} // namespace tovalo::commands::filesystem::runtime::file_watcher
