// Row mapping of the task-description history table.
#pragma once

#include "error/app_error.hpp"
#include "models/task_history.hpp"

#include <string_view>

namespace tovalo::platform::sql {
class Row;
}

namespace tovalo::db_utils::history::read {

// A session's history rows, in the order that sorting then refines.
inline constexpr std::string_view kSessionHistoryRowsSql =
    "SELECT description, created_at, device_id, sequence_number, version FROM task_description_history "
    "WHERE session_id = $1 ORDER BY sequence_number ASC, created_at ASC";

// The entry of one row of `kSessionHistoryRowsSql`, without an operation label.
// An unreadable column (a NULL sequence number or version included) is the SQL
// layer's error.
Result<models::TaskHistoryEntry> task_history_entry_from_row(const platform::sql::Row& row);

} // namespace tovalo::db_utils::history::read
