// The rows of a project file tree: a flat list in depth-first display order,
// each row with its depth. Inside every directory its sub-directories (each
// followed by its whole subtree, in byte order of their paths) come before its
// own files (in case-insensitive order). Every intermediate directory of the
// listed paths gets a row, with the number of files below it when known.
#pragma once

#include <functional>

#include "commands/filesystem/project/project_files/file_info.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/project_file_info.hpp"
#include "utils/workspace/file_index.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::filesystem::project::project_files {

// Keys in order: "id", "path", "name", "depth", "isDirectory",
// "descendantFileCount", "size", "lineCount", "modifiedAt", "isBinary",
// "fileType"; optional values written as null.
struct ProjectFileTreeEntry {
    std::string id; // "directory:{path}" or "file:{path}"
    std::string path;
    std::string name;
    std::uint64_t depth = 0;
    bool is_directory = false;
    std::optional<std::uint64_t> descendant_file_count;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> line_count;
    std::int64_t modified_at = 0;
    bool is_binary = false;
    std::string file_type;

    bool operator==(const ProjectFileTreeEntry&) const = default;
};

std::string to_json_text(const std::vector<ProjectFileTreeEntry>& rows);
nlohmann::ordered_json to_ordered_json(const ProjectFileTreeEntry& row);
nlohmann::ordered_json to_ordered_json(const std::vector<ProjectFileTreeEntry>& rows);

// Trimmed, backslashes as slashes, split at "/", each piece trimmed, empty
// pieces dropped; "." and ".." stay ordinary segments.
std::vector<std::string> path_components(std::string_view text);

// The rows of `files` and of `directories` passed in as bare directories
// (whose contents are not known: they and their ancestors get a null count).
std::vector<ProjectFileTreeEntry> build_project_file_tree_entries_with_directories(
    std::vector<std::string> directories, std::vector<::tovalo::runtime::ProjectFileInfo> files);

// Files with more than this many entries in one listing get no line counts.
inline constexpr std::size_t kMaxFilesWithLineCounts = 300;

// The rows of one listing: its files are inspected (unreadable ones left
// out) under the link rule, its directories passed in as bare directories.
platform::async::Task<std::vector<ProjectFileTreeEntry>> build_tree_entries_from_workspace_entries(
    std::vector<utils::workspace::WorkspacePathEntry> entries, std::filesystem::path root, bool include_line_counts,
    LinkRule links = LinkRule::Followed);

} // namespace tovalo::commands::filesystem::project::project_files
