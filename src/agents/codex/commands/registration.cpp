/*
 * Binds the names of the Codex commands to the coroutines that run them, covering goals, thread
 * settings, usage limits and rollout repair. The bodies live in their own files; a new command
 * needs its entry here as well.
 */
#include "agents/codex/commands/registration.hpp"

#include "agents/codex/commands/goals.hpp"
#include "agents/codex/commands/linked_rollout.hpp"
#include "agents/codex/commands/thread_controls.hpp"
#include "agents/codex/commands/usage_limits.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

namespace tovalo::agents::codex::commands {

// The quoted strings are the registered command names, so renaming a function changes nothing for
// callers, while changing a string does.
void register_codex_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("codex_get_goal_command", ipc::SpawnedBody(goals::codex_get_goal_command)));
    MUST(registry.set("codex_set_goal_command", ipc::SpawnedBody(goals::codex_set_goal_command)));
    MUST(registry.set("codex_clear_goal_command", ipc::SpawnedBody(goals::codex_clear_goal_command)));
    MUST(registry.set("codex_run_goal_command", ipc::SpawnedBody(goals::codex_run_goal_command)));
    MUST(registry.set("codex_update_thread_settings_command",
                      ipc::SpawnedBody(thread_controls::codex_update_thread_settings_command)));
    MUST(registry.set("codex_usage_limits_command", ipc::SpawnedBody(usage_limits::codex_usage_limits_command)));
    MUST(registry.set("codex_repair_linked_rollout_command",
                      ipc::SpawnedBody(linked_rollout::codex_repair_linked_rollout_command)));
}

} // namespace tovalo::agents::codex::commands
