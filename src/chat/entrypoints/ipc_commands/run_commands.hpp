// The page's commands over the active chat runs: listing them and aborting one.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::chat::entrypoints::ipc_commands {

void register_chat_run_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::chat::entrypoints::ipc_commands
