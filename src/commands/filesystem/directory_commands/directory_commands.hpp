// The home directory, directory creation, one level of a project's file tree
// and the project's path candidates.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::commands::filesystem::directory_commands {

ipc::IpcAnswer get_home_directory_command(ipc::CommandContext& ctx);
platform::async::Task<ipc::IpcAnswer> create_directory_command(ipc::CommandContext ctx);
// Failures of these two reach the page as a plain JSON string.
platform::async::Task<ipc::IpcAnswer> list_project_directory_tree_command(ipc::CommandContext ctx);
platform::async::Task<ipc::IpcAnswer> list_project_file_path_candidates_command(ipc::CommandContext ctx);

} // namespace tovalo::commands::filesystem::directory_commands
