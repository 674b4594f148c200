#include "agents/codex/commands/registration.hpp"

#include "agents/codex/commands/thread_controls.hpp"
#include "ipc/dispatcher.hpp"

namespace tovalo::agents::codex::commands {

void register_codex_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("codex_update_thread_settings_command",
                      ipc::SpawnedBody(thread_controls::codex_update_thread_settings_command)));
}

} // namespace tovalo::agents::codex::commands
