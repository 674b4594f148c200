/*
 * Loads, replaces and merges a session's task-description history. Loading repairs the entries in
 * memory and writes nothing back. Replacing runs in one immediate transaction that compares
 * versions, validates the incoming entries and writes them only if they differ from the stored
 * ones. Merging works on two states in memory without touching the database. All three finish in
 * build_state, so the checksum matches the entries, index and version returned.
 */
#include "db_utils/session_repository.hpp"

#include "db_utils/session_repository/history/read.hpp"
#include "db_utils/session_repository/history/reconciliation.hpp"
#include "db_utils/session_repository/history/sync.hpp"
#include "error/app_error.hpp"
#include "platform/sql/sql.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace tovalo::db_utils {

namespace sql = platform::sql;
namespace reconciliation = history::reconciliation;
using models::TaskHistoryEntry;
using models::TaskHistoryState;

namespace {

constexpr std::string_view kSessionHistorySql =
    "SELECT task_history_version, task_history_current_index FROM sessions WHERE id = $1";

AppError session_not_found(std::string_view session_id) {
    return AppError::database_error(fmt::format("Session not found: {}", error::cap_input(session_id)));
}

// The first row that cannot be read fails the whole list, so a caller never gets a history with
// gaps.
Result<std::vector<TaskHistoryEntry>> entries_from_rows(const std::vector<sql::Row>& rows) {
    std::vector<TaskHistoryEntry> entries;
    entries.reserve(rows.size());
    for (const auto& row : rows) entries.push_back(TRY(history::read::task_history_entry_from_row(row)));
    return entries;
}

// Steps 3 to 10 of a replacement, inside the open transaction; the caller
// rolls back on any error.
Result<TaskHistoryState> replace_in_transaction(sql::Transaction& tx, std::string_view session_id,
                                                const TaskHistoryState& incoming, std::int64_t expected_version) {
    auto session = tx->query_optional(kSessionHistorySql, {session_id});
    if (!session) return Err(sql::database_error("Failed to fetch session version", session.error()));
    if (!*session) return Err(session_not_found(session_id));
    // An unreadable column reads as the schema's default.
    const std::int64_t stored_version = (*session)->i64("task_history_version").value_or(1);
    const std::int64_t stored_index = (*session)->i64("task_history_current_index").value_or(0);
    // The version is the optimistic lock. If two callers both expect 4 and the first one's change
    // stores 5, the second reads 5 and gets a conflict instead of overwriting that change.
    if (stored_version != expected_version) {
        return Err(AppError::conflict(fmt::format("Version mismatch: expected {}, got {}", expected_version,
                                                  stored_version)));
    }

    auto rows = tx->query(history::read::kSessionHistoryRowsSql, {session_id});
    if (!rows) return Err(sql::database_error("Failed to fetch current task history", rows.error()));
    auto stored = TRY(entries_from_rows(*rows));
    // Validation lower-cases and sorts the incoming entries, so the stored ones get the same
    // treatment before the comparison by position. They are not de-duplicated or trimmed: stored
    // repeats therefore count as a difference and lead to a rewrite.
    reconciliation::lower_case_device_ids(stored);
    reconciliation::sort_task_entries(stored);

    auto validated = reconciliation::validate_task_history_entries(incoming.entries, incoming.current_index);
    // An unchanged history keeps its version, so sending the same state twice does not make other
    // holders of that version stale. A difference in nothing but the entries' own versions also
    // ends here, and the stored entries are returned.
    if (reconciliation::equal_task_entries(validated.entries, stored) && validated.current_index == stored_index) {
        TRY(history::sync::commit(tx));
        return history::sync::build_state(std::move(stored), stored_index, stored_version);
    }

    // Tested before the addition because signed overflow is undefined, and after the unchanged
    // case so that a repeated sync still succeeds at the largest version.
    if (stored_version == std::numeric_limits<std::int64_t>::max()) {
        return Err(AppError::database_error("Failed to update session version: the version cannot grow further"));
    }
    const std::int64_t new_version = stored_version + 1;
    TRY(history::sync::replace_history_entries(tx.connection(), session_id, validated.entries));
    TRY(history::sync::update_session_history(tx.connection(), session_id, new_version, validated.entries,
                                              validated.current_index));
    TRY(history::sync::commit(tx));
    // The entries may be moved away only now, after both writes have read them.
    return history::sync::build_state(std::move(validated.entries), validated.current_index, new_version);
}

} // namespace

Result<TaskHistoryState> SessionRepository::get_task_history_state(std::string_view session_id) const {
    auto session = pool_->query_optional(kSessionHistorySql, {session_id});
    if (!session) return Err(sql::database_error("Failed to fetch session for task history", session.error()));
    if (!*session) return Err(session_not_found(session_id));
    // An unreadable version or index is an error here, whereas replace_in_transaction falls back
    // to 1 and 0.
    const std::int64_t version = TRY((*session)->i64("task_history_version"));
    const std::int64_t stored_index = TRY((*session)->i64("task_history_current_index"));

    auto rows = pool_->query(history::read::kSessionHistoryRowsSql, {session_id});
    if (!rows) return Err(sql::database_error("Failed to fetch task history", rows.error()));
    auto entries = TRY(entries_from_rows(*rows));

    // Clamped before the entries are moved into validation, which then starts from a position that
    // exists: a stored index of 9 with 3 entries becomes 2.
    const std::int64_t index = reconciliation::clamp_task_index(stored_index, entries.size());
    auto validated = reconciliation::validate_task_history_entries(std::move(entries), index);
    return history::sync::build_state(std::move(validated.entries), validated.current_index, version);
}

Result<TaskHistoryState> SessionRepository::sync_task_history_state(std::string_view session_id,
                                                                    const TaskHistoryState& state,
                                                                    std::int64_t expected_version) const {
    auto conn = pool_->acquire();
    if (!conn) return Err(sql::database_error("Failed to acquire connection", conn.error()));
    // Immediate mode takes SQLite's write lock at the start, so no other connection can change the
    // version between reading it and writing the new one.
    auto tx = sql::Transaction::begin(std::move(*conn), sql::TransactionMode::Immediate);
    if (!tx) return Err(sql::database_error("Failed to begin immediate transaction", tx.error()));
    auto result = replace_in_transaction(*tx, session_id, state, expected_version);
    // A failed commit has ended the transaction already (rolling it back when
    // SQLite left it open); every other failure is undone here.
    if (!result) history::sync::rollback(*tx);
    return result;
}

// Device ids are compared as given; unlike validation, merging does not lower-case them.
TaskHistoryState SessionRepository::merge_task_history_states(const TaskHistoryState& local,
                                                              const TaskHistoryState& remote) const {
    std::vector<TaskHistoryEntry> entries;
    entries.reserve(local.entries.size() + remote.entries.size());
    entries.insert(entries.end(), local.entries.begin(), local.entries.end());
    entries.insert(entries.end(), remote.entries.begin(), remote.entries.end());
    // Sorting must come before de-duplication, which looks at neighbours only. An entry present on
    // both sides can then end up next to its twin and be dropped.
    reconciliation::sort_task_entries(entries);
    entries = reconciliation::deduplicate_entries(std::move(entries));
    // Trimming comes last so that repeats do not use up places among the entries kept.
    reconciliation::keep_newest_entries(entries);
    // The last entry in sort order becomes the current one; the index of either side plays no
    // part.
    const std::int64_t index = entries.empty() ? 0 : static_cast<std::int64_t>(entries.size()) - 1;
    // Saturates rather than wrapping: a wrapped version would go backwards.
    const std::int64_t greater = std::max(local.version, remote.version);
    // The result is newer than both inputs: versions 3 and 5 give 6.
    const std::int64_t version = greater == std::numeric_limits<std::int64_t>::max() ? greater : greater + 1;
    return history::sync::build_state(std::move(entries), index, version);
}

} // namespace tovalo::db_utils
