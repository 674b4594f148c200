// The Codex start-up work that runs beside the deferred phase: the app-server
// warm-up, the model catalogs and the command-output sweep, in one task.
#pragma once

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex {

// Starts the task and returns at once; nothing waits for it.
void warm_codex_app_server_then_sweep_command_outputs_in_background(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::agents::codex
