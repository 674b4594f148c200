/*
 * Builds a history entry from one row by reading its columns by name, stopping at the first that
 * fails; only the device id may be absent.
 */
#include "db_utils/session_repository/history/read.hpp"

#include "platform/sql/sql.hpp"

namespace tovalo::db_utils::history::read {

Result<models::TaskHistoryEntry> task_history_entry_from_row(const platform::sql::Row& row) {
    models::TaskHistoryEntry entry;
    entry.value = TRY(row.text("description"));
    entry.timestamp_ms = TRY(row.i64("created_at"));
    entry.device_id = TRY(row.optional_text("device_id"));
    entry.sequence_number = TRY(row.i64("sequence_number"));
    entry.version = TRY(row.i64("version"));
    return entry;
}

} // namespace tovalo::db_utils::history::read
