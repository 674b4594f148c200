// The IPC commands the agent dispatch answers itself: "list_chat_models".
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::agents::dispatch {

void register_agent_dispatch_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::agents::dispatch
