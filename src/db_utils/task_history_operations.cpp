#include "db_utils/task_history_operations.hpp"

namespace tovalo::db_utils {

namespace {
AppError unavailable() { return AppError::not_implemented("Task history storage is not available yet."); }
} // namespace

TaskHistoryOperations::~TaskHistoryOperations() = default;

Result<models::TaskHistoryState> UnavailableTaskHistoryOperations::get_task_history_state(std::string_view) const {
    return Err(unavailable());
}

Result<models::TaskHistoryState> UnavailableTaskHistoryOperations::sync_task_history_state(
    std::string_view, const models::TaskHistoryState&, std::int64_t) const {
    return Err(unavailable());
}

models::TaskHistoryState UnavailableTaskHistoryOperations::merge_task_history_states(
    const models::TaskHistoryState&, const models::TaskHistoryState& remote) const {
    return remote;
}

} // namespace tovalo::db_utils
