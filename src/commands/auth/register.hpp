// The IPC commands of sign-in, the sign-in session and the stored API keys.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::auth {

void register_auth_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::auth
