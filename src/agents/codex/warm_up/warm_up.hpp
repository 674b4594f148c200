// The Codex start-up work that runs beside the deferred phase, in one
// detached task, each step to its end whatever the previous one did: the
// warm-up of the active profile's app-server, then the model catalogs, then
// the recovery pass and orphan sweep of the command output store.
#pragma once

#include "platform/async/task_fwd.hpp"

#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex {

// Starts the task on the global runtime and returns at once; nothing waits for it.
void warm_codex_app_server_then_sweep_command_outputs_in_background(std::shared_ptr<platform::shell::AppHandle> app);

namespace warm_up {

// The three steps in order: the body of the background task.
platform::async::Task<void> warm_codex_app_server_then_sweep_command_outputs(
    std::shared_ptr<platform::shell::AppHandle> app);

// Leases the active profile's app-server once (which starts it) and releases
// it at once; every failure is logged.
platform::async::Task<void> warm_codex_app_server(std::shared_ptr<platform::shell::AppHandle> app);

// The store's recovery pass and orphan sweep; logs the outcome.
platform::async::Task<void> sweep_orphaned_command_output_artifacts(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace warm_up

} // namespace tovalo::agents::codex
