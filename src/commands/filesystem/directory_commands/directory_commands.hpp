// The home directory and directory creation.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::commands::filesystem::directory_commands {

ipc::IpcAnswer get_home_directory_command(ipc::CommandContext& ctx);
platform::async::Task<ipc::IpcAnswer> create_directory_command(ipc::CommandContext ctx);

} // namespace tovalo::commands::filesystem::directory_commands
