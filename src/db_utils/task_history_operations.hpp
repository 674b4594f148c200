// The session repository's operations on a session's task-description
// history, as the history sequencer calls them. Synchronous; async callers
// run them on the blocking pool. `SessionRepository` implements them; tests
// of the sequencer script them.
#pragma once

#include "error/app_error.hpp"
#include "models/task_history.hpp"

#include <cstdint>
#include <string_view>

namespace tovalo::db_utils {

class TaskHistoryOperations {
public:
    virtual ~TaskHistoryOperations();

    // The stored state; "Session not found: {}" when there is no such session.
    virtual Result<models::TaskHistoryState> get_task_history_state(std::string_view session_id) const = 0;
    // Stores `state` only while the stored version equals `expected_version`,
    // else CONFLICT "Version mismatch: expected {}, got {}"; answers the stored state.
    virtual Result<models::TaskHistoryState> sync_task_history_state(std::string_view session_id,
                                                                     const models::TaskHistoryState& state,
                                                                     std::int64_t expected_version) const = 0;
    // The merge of two states (local first), without touching storage.
    virtual models::TaskHistoryState merge_task_history_states(const models::TaskHistoryState& local,
                                                               const models::TaskHistoryState& remote) const = 0;
};

} // namespace tovalo::db_utils
