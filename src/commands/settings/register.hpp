// The IPC commands of the background preferences, remote access and the selected server.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::settings {

void register_settings_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::settings
