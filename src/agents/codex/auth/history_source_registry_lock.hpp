// The process-wide lock of the Codex history source registry: whoever changes
// which saved histories belong to which session holds it.
#pragma once

#include "platform/async/sync.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::agents::codex::auth {

// Waits for and holds the lock until the guard is dropped; never fails.
platform::async::Task<platform::async::AsyncMutexGuard> lock_codex_history_source_registry();

} // namespace tovalo::agents::codex::auth
