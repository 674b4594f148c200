// The page's chat timeline commands: the session and child-thread windows and
// their older pages, one range of a command's output, the thread a window
// watches live, the child agents of sessions, the conversations an agent
// already has and the native conversation behind a session.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::chat::entrypoints::ipc_commands {

void register_chat_timeline_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::chat::entrypoints::ipc_commands
