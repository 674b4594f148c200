// Small path questions of the interface, answered without touching file contents.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::commands::filesystem::path_commands {

ipc::IpcAnswer path_is_absolute_command(ipc::CommandContext& ctx);
ipc::IpcAnswer path_join_command(ipc::CommandContext& ctx);
ipc::IpcAnswer path_dirname_command(ipc::CommandContext& ctx);
// An existing path is resolved through its links, a missing one only lexically, so an answer does
// not prove that the path exists.
ipc::IpcAnswer normalize_path_command(ipc::CommandContext& ctx);
ipc::IpcAnswer validate_directory_command(ipc::CommandContext& ctx);
ipc::IpcAnswer sanitize_filename_command(ipc::CommandContext& ctx);
// Takes the context by value: a coroutine may outlive the caller's reference.
platform::async::Task<ipc::IpcAnswer> get_temp_dir_command(ipc::CommandContext ctx);

} // namespace tovalo::commands::filesystem::path_commands
