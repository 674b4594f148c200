// The IPC command bodies of the Codex agent.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::agents::codex::commands {

void register_codex_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::agents::codex::commands
