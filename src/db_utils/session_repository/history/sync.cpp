/*
 * Writes a replaced history to the database and assembles the state handed back to callers. A
 * replacement deletes and reinserts the session's entries, then updates the session's row, then
 * commits. All of it must share one transaction, because a failure part-way leaves earlier steps
 * done until the caller rolls back. build_state needs no database and also serves reading and
 * merging.
 */
#include "db_utils/session_repository/history/sync.hpp"

#include "platform/sql/sql.hpp"
#include "utils/sessions/task_history_checksum.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace tovalo::db_utils::history::sync {

namespace sql = platform::sql;

namespace {

std::int64_t now_ms() {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A system clock set before 1970 counts as 0 instead of giving a negative time.
    return std::max<std::int64_t>(since_epoch.count(), 0);
}

} // namespace

Result<void> commit(sql::Transaction& tx) {
    if (auto r = tx.commit(); !r) return Err(sql::database_error("Failed to commit transaction", r.error()));
    return {};
}

// The result is discarded because the caller is already returning the failure that led here.
void rollback(sql::Transaction& tx) { (void)tx.rollback(); }

models::TaskHistoryState build_state(std::vector<models::TaskHistoryEntry> entries, std::int64_t current_index,
                                     std::int64_t version) {
    models::TaskHistoryState state;
    // Computed first, since the next line moves the entries away.
    state.checksum = utils::sessions::compute_task_history_checksum(entries, current_index, version);
    state.entries = std::move(entries);
    state.current_index = current_index;
    state.version = version;
    return state;
}

Result<void> replace_history_entries(sql::Connection& conn, std::string_view session_id,
                                     std::span<const models::TaskHistoryEntry> entries) {
    if (auto r = conn.execute("DELETE FROM task_description_history WHERE session_id = $1", {session_id}); !r) {
        return Err(sql::database_error("Failed to delete existing task history", r.error()));
    }
    // If an insert fails, the old rows are already deleted, so the caller must not commit after an
    // error.
    for (const auto& entry : entries) {
        auto r = conn.execute(
            "INSERT INTO task_description_history (session_id, description, created_at, device_id, sequence_number, "
            "version) VALUES ($1, $2, $3, $4, $5, $6)",
            {session_id, entry.value, entry.timestamp_ms, entry.device_id, entry.sequence_number, entry.version});
        if (!r) return Err(sql::database_error("Failed to insert task history entry", r.error()));
    }
    return {};
}

Result<void> update_session_history(sql::Connection& conn, std::string_view session_id, std::int64_t new_version,
                                    std::span<const models::TaskHistoryEntry> entries, std::int64_t current_index) {
    std::optional<std::string> description;
    // The sign is tested before the cast to an unsigned type. An index outside the entries leaves
    // the description empty, which stores NULL.
    if (current_index >= 0 && static_cast<std::size_t>(current_index) < entries.size()) {
        description = entries[static_cast<std::size_t>(current_index)].value;
    }
    // Index and description change in one statement, so the row's description remains the text of
    // the current entry. With updated_at at 1000 and a clock at 900 the new value is 1001. The row
    // count is not examined, as replace_in_transaction has already found the session in this
    // transaction.
    auto r = conn.execute(
        "UPDATE sessions SET task_history_version = $1, task_description = $2, task_history_current_index = $3, "
        "updated_at = MAX(updated_at + 1, created_at, $4) WHERE id = $5",
        {new_version, description, current_index, now_ms(), session_id});
    if (!r) return Err(sql::database_error("Failed to update session version", r.error()));
    return {};
}

} // namespace tovalo::db_utils::history::sync
