// Commands on single files: reading text content, deleting, reserving a unique
// output path, opening with the desktop's default application, previews.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::commands::filesystem::file_commands {

platform::async::Task<ipc::IpcAnswer> read_file_content_command(ipc::CommandContext ctx);
platform::async::Task<ipc::IpcAnswer> delete_file_command(ipc::CommandContext ctx);
platform::async::Task<ipc::IpcAnswer> create_unique_filepath_command(ipc::CommandContext ctx);
platform::async::Task<ipc::IpcAnswer> open_file_externally_command(ipc::CommandContext ctx);
platform::async::Task<ipc::IpcAnswer> load_file_preview_command(ipc::CommandContext ctx);

} // namespace tovalo::commands::filesystem::file_commands
