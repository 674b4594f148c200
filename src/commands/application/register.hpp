// The application commands' bodies, registered by the program's assembly.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::application {

void register_application_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::application
