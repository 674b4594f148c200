// The workspaces of a project: the project directory itself and, when it lies
// in a Git work tree, the same directory in every other worktree of the
// repository, each with its branch, commit, flags and uncommitted line
// counts. Session workspace checks, session recovery and the remote API's
// workspace listing call it as well as the interface.
#pragma once

#include "commands/filesystem/project/worktree_parser.hpp"
#include "platform/async/task_fwd.hpp"
#include "utils/git/view_command.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::filesystem::project::worktrees {

// Keys in order: "projectDirectory", "isGitRepo", "branch", "head",
// "shortHead", "isDetached", "isLocked", "isPrunable", "isMainWorktree",
// "linesAdded", "linesDeleted"; optional values written as null.
struct ProjectWorkspace {
    std::string project_directory; // project-directory identity form
    bool is_git_repo = false;
    std::optional<std::string> branch;
    std::optional<std::string> head;
    std::optional<std::string> short_head; // the first 8 characters of head
    bool is_detached = false;
    bool is_locked = false;
    bool is_prunable = false;
    bool is_main_worktree = false;
    std::uint64_t lines_added = 0;
    std::uint64_t lines_deleted = 0;

    bool operator==(const ProjectWorkspace&) const = default;
};

std::string to_json_text(const std::vector<ProjectWorkspace>& workspaces);
nlohmann::ordered_json to_ordered_json(const ProjectWorkspace& workspace);

template <class T>
using WorktreeResult = std::expected<T, std::string>;

// The current checkout's row first, then the other worktrees in Git's listing
// order. A directory outside any Git work tree gives one row with "isGitRepo"
// false. The git children are killed when the call is abandoned. With
// `scope` (a phone's listing; its project is taken to be this directory), a
// directory whose repository the scope does not admit gives that one row too,
// and another worktree is listed, with its counts, only when the scope admits
// it as a worktree of the same repository (a missing folder and any other
// one left out alike). Where the kernel cannot confine Git, a
// directory in no repository (utils::git::lies_in_repository) gives its one
// row and any other fails with utils::git::kNoLandlock.
platform::async::Task<WorktreeResult<std::vector<ProjectWorkspace>>> list_git_worktrees(
    std::string project_directory, std::optional<utils::git::ViewScope> scope = std::nullopt);

// Rows at most this many at a time get their change counts.
inline constexpr std::size_t kMaxRowsCountedAtOnce = 4;

// The checkout git runs in, as git names it: its top level, its Git folder
// and the common folder of its repository. A submodule's main worktree is
// told from its Git folder alone: Git lists it by that folder, the common one,
// while its files lie elsewhere (core.worktree).
struct GitCheckout {
    std::filesystem::path top_level;
    std::filesystem::path git_dir;
    std::filesystem::path common_dir;
};

// The steps of the listing, for the tests.
// The checkout of "git rev-parse --path-format=absolute --git-dir
// --git-common-dir --show-toplevel" output: three lines, each one non-empty path.
WorktreeResult<GitCheckout> checkout_from_output(std::string_view output);
std::string command_failure(std::string_view label, std::string_view standard_error);
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);
ProjectWorkspace workspace_from_record(const std::filesystem::path& directory,
                                       const worktree_parser::GitWorktreeRecord& record);
// The current checkout's record is the one Git lists at its top level, or,
// for a main worktree, the first one when Git lists it by the common folder.
WorktreeResult<std::vector<ProjectWorkspace>> project_workspaces_from_records(
    const std::filesystem::path& project_directory, const GitCheckout& checkout, const std::filesystem::path& relative,
    const std::vector<worktree_parser::GitWorktreeRecord>& records);

} // namespace tovalo::commands::filesystem::project::worktrees
