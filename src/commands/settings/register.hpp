// The IPC commands of the background preferences, remote access, the selected
// server, the project directories, the active sessions, the user's own settings
// and the Claude accounts with their sign-in.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::settings {

void register_settings_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::settings
