// The session commands of the interface (reads, the project directory
// broadcast, chat settings, the new-session access mode), and the services
// the session commands lend to the rest of the program: the chat-settings
// reconciler of the outbox and the goal run, and the recorder of the last
// used chat settings of both agents' run code.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::project::sessions {

void register_session_commands(ipc::CommandRegistry& registry);

// Registers the reconciler, the session chat-settings ensurer, the
// conversation namer and the last-used recorder in the handle's shared state; false when one was there.
bool register_session_services(platform::shell::AppHandle& app);

} // namespace tovalo::commands::project::sessions
