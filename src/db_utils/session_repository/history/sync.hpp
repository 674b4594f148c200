// The steps of replacing a session's stored task-description history inside
// the caller's immediate transaction. None of them logs; each failure names
// its step ("Failed to ...: {SQL text}").
#pragma once

#include "error/app_error.hpp"
#include "models/task_history.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tovalo::platform::sql {
class Connection;
class Transaction;
} // namespace tovalo::platform::sql

namespace tovalo::db_utils::history::sync {

// "Failed to commit transaction: {}"; the transaction is over either way.
Result<void> commit(platform::sql::Transaction& tx);
// Ends the transaction; a failing rollback changes nothing for the caller.
void rollback(platform::sql::Transaction& tx);
// The state of these entries, index and version, with its checksum.
models::TaskHistoryState build_state(std::vector<models::TaskHistoryEntry> entries, std::int64_t current_index,
                                     std::int64_t version);

// Deletes the session's rows and inserts one per entry, in order.
Result<void> replace_history_entries(platform::sql::Connection& conn, std::string_view session_id,
                                     std::span<const models::TaskHistoryEntry> entries);
// Stores version, index and the current entry's value (NULL without entries)
// on the session's row and moves its `updated_at` strictly forward.
Result<void> update_session_history(platform::sql::Connection& conn, std::string_view session_id,
                                    std::int64_t new_version, std::span<const models::TaskHistoryEntry> entries,
                                    std::int64_t current_index);

} // namespace tovalo::db_utils::history::sync
