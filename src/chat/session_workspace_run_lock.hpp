// One process-wide lock that makes admitting an agent run and changing
// sessions or their workspaces mutually exclusive: a run start registers its
// run under it, a session or workspace change takes it and then reads the
// active runs, so either sees the other's result. Waiters are served in
// arrival order; it is never held while an agent turn runs. Where a holder
// also holds an outbox start/cancel guard, that guard is taken first.
#pragma once

#include "platform/async/sync.hpp"
#include "platform/async/task_fwd.hpp"

namespace tovalo::chat {

// SESSION_WORKSPACE_RUN_LOCK: waits without a limit; dropping the guard releases it.
platform::async::Task<platform::async::AsyncMutexGuard> lock_session_workspace_run();

} // namespace tovalo::chat
