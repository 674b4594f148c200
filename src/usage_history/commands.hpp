// The interface's command for an agent's usage history.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::usage_history {

// Arguments {"agent": "codex" | "claude"}; answers the AgentUsageHistory.
platform::async::Task<ipc::IpcAnswer> agent_usage_history_command(ipc::CommandContext ctx);

void register_usage_history_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::usage_history
