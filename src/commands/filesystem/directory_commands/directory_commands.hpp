// The home directory, directory creation, one level of a project's file tree
// and the project's path candidates.
#pragma once

#include "commands/filesystem/project/project_files/tree.hpp"
#include "commands/filesystem/project/project_files/tree_entries.hpp"
#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"
#include "utils/git/view_command.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::commands::filesystem::directory_commands {

ipc::IpcAnswer get_home_directory_command(ipc::CommandContext& ctx);
platform::async::Task<ipc::IpcAnswer> create_directory_command(ipc::CommandContext ctx);
// Failures of these two reach the page as a plain JSON string.
platform::async::Task<ipc::IpcAnswer> list_project_directory_tree_command(ipc::CommandContext ctx);
platform::async::Task<ipc::IpcAnswer> list_project_file_path_candidates_command(ipc::CommandContext ctx);

// The rows behind the interface's directory tree command: the path must
// resolve for reading ("~" expanded, a relative path joined to the project),
// then an absolute one is listed where it is and a relative one inside the
// project, without what `left_out` leaves out. Failures are one text. (A
// phone's listing goes from the folder its own resolution reached.)
platform::async::Task<std::expected<std::vector<project::project_files::ProjectFileTreeEntry>, std::string>>
list_project_directory_tree_entries(std::string project_directory, std::string directory_path,
                                    bool include_line_counts, project::project_files::LeftOutEntries left_out = {},
                                    std::optional<utils::git::ViewScope> scope = std::nullopt);

} // namespace tovalo::commands::filesystem::directory_commands
