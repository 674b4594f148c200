// The interface's command for a session's stored context usage.
#pragma once

#include "ipc/command_context.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::chat::context_usage {

// Arguments {"appSessionId": text}; answers the stored snapshot's text or null.
platform::async::Task<ipc::IpcAnswer> chat_get_context_usage(ipc::CommandContext ctx);

void register_context_usage_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::chat::context_usage
