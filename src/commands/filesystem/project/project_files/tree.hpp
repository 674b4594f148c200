// One directory level of a project's file tree for the file browser, and the
// path rules it shares with the remote API's file handlers: the canonical
// project directory, the normalised relative directory and the rows of an
// absolute listing. Failures are one text, shown to the user as it is.
#pragma once

#include "commands/filesystem/project/project_files/tree_entries.hpp"
#include "platform/async/task_fwd.hpp"
#include "utils/workspace/file_index.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::filesystem::project::project_files {

template <class T>
using ListingResult = std::expected<T, std::string>;

// Which entries a listing leaves out, asked (blocking, on a blocking worker)
// with the path of each entry found below the canonical folder listed, before
// any row is built; an empty one leaves nothing out. A listing given one (a
// phone's) shows a link as the link itself (LinkRule::AsLink), never what it
// leads to; the desktop's shows where it leads.
using LeftOutEntries = std::function<bool(const std::filesystem::path&)>;

// The canonical form of the text, untrimmed and not required to be a
// directory; "Failed to resolve project directory path '{}': {}" otherwise.
ListingResult<std::filesystem::path> canonical_project_path(std::string_view project_directory);

// Trimmed, backslashes as slashes, leading "./" and outer slashes removed;
// empty for the project root. "Directory path must stay inside the project"
// for a text that starts with "/" or has a ".." segment.
ListingResult<std::string> normalize_relative_directory_path(std::string_view directory);

// The immediate children of the directory (of the root when none), listed by
// Git when the root itself is a repository and the kernel can confine Git
// (utils::git::view_confinement_offered), else by walking the file system.
// With `scope` (a phone's listing), Git lists only a repository the scope
// admits (git_ops::admit_repository); any other root is walked.
platform::async::Task<ListingResult<std::vector<utils::workspace::WorkspacePathEntry>>>
workspace_tree_entries_in_directory(std::filesystem::path root, std::optional<std::string> directory,
                                    std::optional<utils::git::ViewScope> scope = std::nullopt);
// Every file below the directory, by the same choice.
platform::async::Task<ListingResult<std::vector<std::filesystem::path>>> workspace_files_in_directory(
    std::filesystem::path root, std::optional<std::string> directory,
    std::optional<utils::git::ViewScope> scope = std::nullopt);

// The rows of one relative directory (normalised; empty for the root), with
// rows for its ancestors and, when it has no row of its own, one for itself.
platform::async::Task<ListingResult<std::vector<ProjectFileTreeEntry>>> list_project_tree_entries_for_directory(
    std::filesystem::path root, std::string directory, bool include_line_counts, LeftOutEntries left_out = {},
    std::optional<utils::git::ViewScope> scope = std::nullopt);

// The rows of an absolute directory, led by a row for the directory itself.
// A phone's (with `scope`) is the canonical folder its one resolution
// reached, opened with no link on its path and never resolved again.
platform::async::Task<ListingResult<std::vector<ProjectFileTreeEntry>>> list_absolute_directory_tree(
    std::string absolute_path, bool include_line_counts = true, LeftOutEntries left_out = {},
    std::optional<utils::git::ViewScope> scope = std::nullopt);

// The row with its path under `root_text` and one level deeper.
ProjectFileTreeEntry absolute_directory_tree_entry(std::string_view root_text, ProjectFileTreeEntry row);

// The listing behind the directory tree command, once the directory path has
// passed the read-path check: absolute (after trimming) or inside the project.
// The interface always asks for line counts; the remote API lets its client choose.
platform::async::Task<ListingResult<std::vector<ProjectFileTreeEntry>>> list_project_directory_tree(
    std::string project_directory, std::string directory_path, bool include_line_counts = true,
    LeftOutEntries left_out = {}, std::optional<utils::git::ViewScope> scope = std::nullopt);

// The whole file tree of a project, without line counts: the files listed by
// Git (a directory walk when Git lists nothing or it is no repository), each
// inspected, and their rows with one row per directory.
platform::async::Task<ListingResult<std::vector<ProjectFileTreeEntry>>> list_project_file_tree(
    std::string project_directory, LeftOutEntries left_out = {},
    std::optional<utils::git::ViewScope> scope = std::nullopt);

} // namespace tovalo::commands::filesystem::project::project_files
