// The lock that keeps changes of a session's saved-history sources apart
// from a restart repair of the same session.
#pragma once

#include "platform/async/sync.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>

namespace tovalo::agents::codex::history {

// Holds the session's lock until dropped. The guard keeps the lock itself
// alive: the registry only knows locks somebody holds.
struct RestartHistorySourceGuard {
    std::shared_ptr<platform::async::AsyncMutex> lock;
    platform::async::AsyncMutexGuard held;
};

// Waits for the session's lock; never fails.
platform::async::Task<RestartHistorySourceGuard> lock_restart_history_source_mutation_for_session(
    std::string app_session_id);

} // namespace tovalo::agents::codex::history
