// The restart history source boundary lock of a Codex thread: a read of the
// thread's canonical history holds it so that a restart repair does not move
// the thread's history sources under it. It belongs to the Codex history
// protocol, which registers its RestartHistorySourceBoundaryLocks in the
// application handle's shared state; until then the placeholder answers that
// the lock is not available yet.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation {

// Holds the thread's lock until destroyed.
class RestartHistorySourceBoundaryGuard {
public:
    virtual ~RestartHistorySourceBoundaryGuard();
};

class RestartHistorySourceBoundaryLocks {
public:
    virtual ~RestartHistorySourceBoundaryLocks();
    // Waits while another holder has the thread's lock.
    virtual platform::async::Task<Result<std::unique_ptr<RestartHistorySourceBoundaryGuard>>>
    lock_restart_history_source_boundary(std::string thread_id) = 0;
};

// Through the registered locks, else the placeholder.
platform::async::Task<Result<std::unique_ptr<RestartHistorySourceBoundaryGuard>>> lock_restart_history_source_boundary(
    std::shared_ptr<platform::shell::AppHandle> app, std::string thread_id);

} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation
