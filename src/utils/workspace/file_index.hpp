// The workspace file index: which files a project directory holds (optionally
// below one folder of it) and which entries one folder shows in a file tree.
// The Git form asks `git ls-files` (tracked plus untracked-but-not-ignored);
// the filesystem forms walk the folders under the rules of file_walk.hpp.
// Every function blocks (file system): run them on a blocking worker. The
// Git form's run is no function's here: its caller on the runtime makes the
// command, awaits the run (utils::git::run_view) and reads its output with
// the halves below. A folder argument that is absolute or has a ".." component gives an
// empty list from every form, so no listing reaches outside the project. The
// project directory is canonical, as the callers resolve it, and is entered
// as it is, following no link: one that is a link now (or lies under one)
// gives nothing from the filesystem forms and a failure from the Git forms.
#pragma once

#include "error/app_error.hpp"
#include "platform/process/child.hpp"
#include "utils/git/view_command.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::utils::workspace {

struct WorkspacePathEntry {
    std::filesystem::path path; // relative to the project directory
    bool is_directory = false;
    bool operator==(const WorkspacePathEntry&) const = default;
};

std::vector<std::filesystem::path> list_filesystem_workspace_files(const std::filesystem::path& project_directory,
                                                                   std::optional<std::string_view> folder);
std::vector<WorkspacePathEntry> list_filesystem_workspace_tree_entries(const std::filesystem::path& project_directory,
                                                                       std::optional<std::string_view> folder);

// The Git form in halves, for a caller that awaits the run itself: the
// command of the listing's one `git ls-files` (none: the list is empty with
// no run; with `repository`, git lists that repository alone, a phone's
// listing) and the project folder it starts in, opened without following
// links, to be kept open until the child has started; the files that run
// listed; and the entries or the files (a folder's walked ones added) made
// of them.
struct GitListing {
    std::optional<platform::process::Command> command;
    std::shared_ptr<platform::process::UniqueFd> folder;
};
Result<GitListing> git_listing_command(const std::filesystem::path& project_directory,
                                       std::optional<std::string_view> folder,
                                       const std::optional<git::PinnedRepository>& repository);
Result<std::vector<std::filesystem::path>> git_listing_files(const Result<platform::process::Output>& ran);
std::vector<WorkspacePathEntry> tree_entries_from_files(const std::filesystem::path& project_directory,
                                                        std::optional<std::string_view> folder,
                                                        const std::vector<std::filesystem::path>& files);
std::vector<std::filesystem::path> with_directory_fallback(const std::filesystem::path& project_directory,
                                                           std::optional<std::string_view> folder,
                                                           std::vector<std::filesystem::path> files);

// Path order; for equal paths the folder first; then one entry per path.
void sort_and_dedup_entries(std::vector<WorkspacePathEntry>& entries);

} // namespace tovalo::utils::workspace
