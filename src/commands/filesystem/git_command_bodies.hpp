// The IPC commands of the Git views. Their failures reach the page as a plain
// JSON string holding the message.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::filesystem {

platform::async::Task<ipc::IpcAnswer> get_git_status_snapshot_command(ipc::CommandContext ctx);
platform::async::Task<ipc::IpcAnswer> get_git_diff_detail_command(ipc::CommandContext ctx);
platform::async::Task<ipc::IpcAnswer> get_git_file_diff_patch_command(ipc::CommandContext ctx);
platform::async::Task<ipc::IpcAnswer> list_git_worktrees_command(ipc::CommandContext ctx);

void register_git_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::filesystem
