// The IPC command of text improvement.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::text {

// "improve_text_command".
void register_text_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::text
