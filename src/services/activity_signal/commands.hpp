// The settings commands that read and save the activity signal consent.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::services::activity_signal {

// No arguments; answers "allowed", "declined" or "undecided".
platform::async::Task<ipc::IpcAnswer> get_activity_signal_consent_command(ipc::CommandContext ctx);
// Arguments {"allowed": boolean}; answers null once saved.
platform::async::Task<ipc::IpcAnswer> set_activity_signal_consent_command(ipc::CommandContext ctx);

void register_activity_signal_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::services::activity_signal
