// The IPC commands of the Codex agent's own folder.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::agents::codex::commands {

void register_codex_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::agents::codex::commands
