// The Codex profile commands of the page: "set_active_codex_auth_profile_command"
// and "delete_codex_auth_profile_command", each with {"profileId"} and
// answering null.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::auth::codex {

platform::async::Task<ipc::IpcAnswer> set_active_codex_auth_profile_command(ipc::CommandContext ctx);
platform::async::Task<ipc::IpcAnswer> delete_codex_auth_profile_command(ipc::CommandContext ctx);

void register_codex_profile_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::auth::codex
