// The maintenance commands' bodies, registered by the program's assembly.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::maintenance {

void register_maintenance_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::maintenance
