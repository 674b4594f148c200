// Stands in until the Codex history protocol keeps the boundary locks.
#pragma once

#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"

#include <string_view>

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation {

inline constexpr std::string_view kBoundaryLocksUnavailable =
    "The Codex restart history source boundary lock is not available yet.";

class PlaceholderRestartHistorySourceBoundaryLocks final : public RestartHistorySourceBoundaryLocks {
public:
    // The thread id is taken by value, so the task can own its copy after the caller's string is
    // gone. On success the caller becomes the sole owner of the guard through the unique_ptr.
    platform::async::Task<Result<std::unique_ptr<RestartHistorySourceBoundaryGuard>>>
    lock_restart_history_source_boundary(std::string thread_id) override;
};

} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation
