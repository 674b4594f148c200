// Browsing the desktop's folders and listing a project's trees and
// workspaces. Browsing stays in the home folder and the known projects, and
// never enters a folder the read-path check excludes; a project tree lists
// only inside its project. No listing names an entry that a read refuses as
// excluded (path_access.hpp), nor anything below one.
#pragma once

#include "platform/async/held_for_work.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/process/child.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"

#include <nlohmann/json_fwd.hpp>

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::remote_api::handlers::files {

class CallExclusions;
class RemoteExclusions;

// {"homeDirectory"}; -32603 with the failure's display text.
DispatchResult handle_files_get_home_directory();
// {"currentPath", "entries", "parentPath"}: one level, directories first,
// then by full Unicode lower-cased name. Relative paths start at the home folder.
platform::async::Task<DispatchResult> handle_files_list_directory(std::shared_ptr<platform::shell::AppHandle> app,
                                                                  FolderPathRpcParams params);
// {"currentPath", "folders", "parentPath"}: the sub-folders alone. Relative
// paths start at the project directory when one is given, else at home.
platform::async::Task<DispatchResult> handle_files_list_folders(std::shared_ptr<platform::shell::AppHandle> app,
                                                                FolderPathRpcParams params);
// {"entries"}: the project's whole tree, without line counts.
platform::async::Task<DispatchResult> handle_files_list_tree(std::shared_ptr<platform::shell::AppHandle> app,
                                                             ProjectDirectoryRpcParams params,
                                                             std::shared_ptr<platform::async::HeldForWork> held = nullptr);
// {"entries"}: the tree below one directory of the project.
platform::async::Task<DispatchResult> handle_files_list_directory_tree(std::shared_ptr<platform::shell::AppHandle> app,
                                                                       ProjectDirectoryPathRpcParams params,
                                                                       std::shared_ptr<platform::async::HeldForWork> held = nullptr);
// {"projectRootDirectory", "workspaces"}.
platform::async::Task<DispatchResult> handle_files_list_workspaces(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   ProjectDirectoryRpcParams params,
                                                                   std::shared_ptr<platform::async::HeldForWork> held = nullptr);

// A directory a remote client browses: where the resolution reached, and the
// folder it opened there for listing.
struct BrowsedDirectory {
    std::filesystem::path path;
    platform::process::UniqueFd folder;
};

// Blocking. The directory named by `requested` against `base`, resolved in
// the home folder and the known projects (resolve_remote_path) by the call's
// `exclusions`, when it is a directory ("Path is not a directory").
std::expected<BrowsedDirectory, RpcError> validated_browse_directory(const CallExclusions& exclusions,
                                                                    const std::filesystem::path& base,
                                                                    const std::string& requested);
// Blocking. The entry objects of the directory, sorted, without those the
// exclusions leave out; -32603 with the system's text when it cannot be read.
std::expected<nlohmann::json, RpcError> desktop_directory_entries(BrowsedDirectory& directory,
                                                                  const RemoteExclusions& exclusions);
// The entry object of one listed path; none when its metadata cannot be read.
// `metadata` is the entry's own (a link's as a link), read through its folder.
std::optional<nlohmann::json> desktop_directory_entry(const std::filesystem::path& path, const struct stat& metadata);
// The parent as text; none for the file system root.
std::optional<std::string> desktop_directory_parent(const std::filesystem::path& directory);

} // namespace tovalo::remote_api::handlers::files
