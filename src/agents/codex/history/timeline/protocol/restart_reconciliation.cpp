#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"

#include "agents/codex/history/timeline/protocol/restart_reconciliation_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation {

using platform::async::Task;

RestartHistorySourceBoundaryGuard::~RestartHistorySourceBoundaryGuard() = default;
RestartHistorySourceBoundaryLocks::~RestartHistorySourceBoundaryLocks() = default;

Task<Result<std::unique_ptr<RestartHistorySourceBoundaryGuard>>>
PlaceholderRestartHistorySourceBoundaryLocks::lock_restart_history_source_boundary(std::string) {
    co_return Err(AppError::not_implemented(std::string(kBoundaryLocksUnavailable)));
}

Task<Result<std::unique_ptr<RestartHistorySourceBoundaryGuard>>> lock_restart_history_source_boundary(
    std::shared_ptr<platform::shell::AppHandle> app, std::string thread_id) {
    std::shared_ptr<RestartHistorySourceBoundaryLocks> locks = app->try_state<RestartHistorySourceBoundaryLocks>();
    if (!locks) locks = std::make_shared<PlaceholderRestartHistorySourceBoundaryLocks>();
    auto guard = co_await locks->lock_restart_history_source_boundary(std::move(thread_id));
    co_return guard;
}

} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation
