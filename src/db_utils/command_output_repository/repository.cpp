/*
 * Turns catalog and journal rows into records and back, and moves an append through its stages
 * with guarded SQL statements. An append is first journalled by insert_pending_append at the
 * catalog row's present length, then either commit_pending_append advances that length and removes
 * the journal row, or clear_pending_append removes the journal row alone. Writers put the values
 * the caller last read into the WHERE clause and take the number of rows touched as the verdict,
 * so a stale caller gets a conflict, or false from clear_pending_append. Lengths, offsets and
 * generations pass through the range checks in `record` in both directions, since SQLite integers
 * are signed.
 */
#include "db_utils/command_output_repository/repository.hpp"

#include "platform/sql/sql.hpp"

#include <fmt/format.h>

#include <limits>

namespace tovalo::db_utils::command_output_repository {

namespace sql = platform::sql;

namespace {

// The row decoder looks columns up by name, so a column it reads must stay in this list; the order
// matters little here.
constexpr std::string_view kCommandOutputColumns =
    "run_id, command_id, app_session_id, relative_path, byte_length, generation, complete, source_incomplete";
// Here the order does matter: insert_pending_append uses this list as the INSERT target, and its
// SELECT supplies the values by position. Adding or moving a column means changing that SELECT in
// step.
constexpr std::string_view kPendingAppendColumns =
    "append_id, run_id, command_id, app_session_id, relative_path, expected_offset, byte_length, generation, digest";

// One conflict for each way commit_pending_append can find that the journal row or the catalog row
// has moved on; a caller cannot tell from it which of the two differed.
AppError pending_no_longer_matches(const PendingCommandOutputAppend& pending) {
    return AppError::conflict(fmt::format("Pending append for command output '{}/{}' no longer matches the catalog",
                                          pending.run_id, pending.command_id));
}

// Runs after the UPDATE as a separate query, outside any transaction, so the record returned is
// the row as it stands now and may already carry a later writer's change. A row deleted in between
// gives a not-found error even though the update itself took effect.
Result<CommandOutputRecord> reread_after_write(const CommandOutputRepository& repository,
                                               const CommandOutputRecord& current, std::string_view gone_after) {
    auto found = TRY(repository.find(current.run_id, current.command_id));
    if (!found) {
        return Err(AppError::not_found_error(
            fmt::format("Command output '{}/{}' disappeared after {}", current.run_id, current.command_id, gone_after)));
    }
    return std::move(*found);
}

} // namespace

namespace record {

Result<std::int64_t> sqlite_integer(std::uint64_t value, std::string_view label) {
    // The largest value let through is 9223372036854775807; one more would turn negative in the
    // cast and be stored as a negative length or generation.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Err(AppError::storage_error(fmt::format("{} exceeds SQLite integer range", label)));
    }
    return static_cast<std::int64_t>(value);
}

Result<std::uint64_t> non_negative_u64(std::int64_t value, std::string_view label) {
    // Without this check a stored -1 would become 18446744073709551615 in the cast and pass for a
    // huge length.
    if (value < 0) {
        return Err(AppError::database_error(fmt::format("Command output {} must not be negative: {}", label, value)));
    }
    return static_cast<std::uint64_t>(value);
}

// Any failed column read or negative number ends the decoding with an error, so a caller never
// gets a half-filled record.
Result<CommandOutputRecord> command_output_record_from_row(const sql::Row& row) {
    CommandOutputRecord out;
    out.byte_length = TRY(non_negative_u64(TRY(row.i64("byte_length")), "byte_length"));
    out.generation = TRY(non_negative_u64(TRY(row.i64("generation")), "generation"));
    out.run_id = TRY(row.text("run_id"));
    out.command_id = TRY(row.text("command_id"));
    out.app_session_id = TRY(row.text("app_session_id"));
    out.relative_path = TRY(row.text("relative_path"));
    // Flags are stored as integers; 0 is false and any other value reads as true.
    out.complete = TRY(row.i64("complete")) != 0;
    out.source_incomplete = TRY(row.i64("source_incomplete")) != 0;
    return out;
}

} // namespace record

namespace pending_record {

// The length must match exactly, neither shorter nor longer, so code holding a decoded record can
// rely on a 16-byte id and a 32-byte digest.
Result<std::vector<std::uint8_t>> fixed_blob_from_row(const sql::Row& row, std::string_view column,
                                                      std::size_t length) {
    auto bytes = TRY(row.blob(column));
    if (bytes.size() != length) {
        return Err(AppError::database_error(
            fmt::format("Pending command output append {} must be {} bytes, got {}", column, length, bytes.size())));
    }
    return bytes;
}

// Stricter than the catalog decoder: a zero length or a zero generation is an error here, while an
// offset of 0 is fine, being an append to a still empty output.
Result<PendingCommandOutputAppend> pending_append_from_row(const sql::Row& row) {
    PendingCommandOutputAppend out;
    out.byte_length = TRY(record::non_negative_u64(TRY(row.i64("byte_length")), "pending byte_length"));
    if (out.byte_length == 0) {
        return Err(AppError::database_error("Pending command output append byte_length must be positive"));
    }
    out.generation = TRY(record::non_negative_u64(TRY(row.i64("generation")), "pending generation"));
    if (out.generation == 0) {
        return Err(AppError::database_error("Pending command output append generation must be positive"));
    }
    out.append_id = TRY(fixed_blob_from_row(row, "append_id", 16));
    out.run_id = TRY(row.text("run_id"));
    out.command_id = TRY(row.text("command_id"));
    out.app_session_id = TRY(row.text("app_session_id"));
    out.relative_path = TRY(row.text("relative_path"));
    out.expected_offset = TRY(record::non_negative_u64(TRY(row.i64("expected_offset")), "pending expected_offset"));
    out.digest = TRY(fixed_blob_from_row(row, "digest", 32));
    return out;
}

} // namespace pending_record

namespace pending_append {

// Returns 0 when even one column differs, for instance when a newer append for the same command
// has another id. The caller decides what 0 means: commit_pending_append makes it a conflict,
// clear_pending_append returns false. It leaves the commit to the caller.
Result<std::uint64_t> delete_exact_pending(sql::Transaction& tx, const PendingCommandOutputAppend& pending) {
    const auto offset = TRY(record::sqlite_integer(pending.expected_offset, "pending append offset"));
    const auto length = TRY(record::sqlite_integer(pending.byte_length, "pending append byte length"));
    const auto generation = TRY(record::sqlite_integer(pending.generation, "pending append generation"));
    return tx->execute("DELETE FROM codex_command_output_pending_appends WHERE append_id = $1 AND run_id = $2 "
                       "AND command_id = $3 AND app_session_id = $4 AND relative_path = $5 AND expected_offset = $6 "
                       "AND byte_length = $7 AND generation = $8 AND digest = $9",
                       {sql::Blob(pending.append_id), pending.run_id, pending.command_id, pending.app_session_id,
                        pending.relative_path, offset, length, generation, sql::Blob(pending.digest)});
}

} // namespace pending_append

Result<std::vector<std::string>> delete_for_session_in_transaction(sql::Transaction& tx,
                                                                   std::string_view app_session_id) {
    // The paths have to be read before the DELETE, as afterwards nothing in the catalog names
    // them. A session without outputs yields an empty list and a DELETE that matches nothing.
    auto rows = TRY(tx->query(
        "SELECT relative_path FROM codex_command_outputs WHERE app_session_id = $1 ORDER BY relative_path",
        {app_session_id}));
    std::vector<std::string> paths;
    paths.reserve(rows.size());
    // A path that cannot be read returns the error before any row is deleted.
    for (const auto& row : rows) paths.push_back(TRY(row.text("relative_path")));
    TRY(tx->execute("DELETE FROM codex_command_outputs WHERE app_session_id = $1", {app_session_id}));
    return paths;
}

Result<std::optional<CommandOutputRecord>> CommandOutputRepository::find(std::string_view run_id,
                                                                         std::string_view command_id) const {
    auto row = TRY(pool_->query_optional(
        fmt::format("SELECT {} FROM codex_command_outputs WHERE run_id = $1 AND command_id = $2", kCommandOutputColumns),
        {run_id, command_id}));
    // A missing row is a success with an empty optional; errors are kept for failed queries and
    // rows that do not decode.
    if (!row) return std::optional<CommandOutputRecord>{};
    return std::optional(TRY(record::command_output_record_from_row(*row)));
}

Result<void> CommandOutputRepository::insert_if_absent(std::string_view run_id, std::string_view command_id,
                                                       std::string_view app_session_id,
                                                       std::string_view relative_path) const {
    // Only the identifying columns are given, so length, generation and flags start from the
    // table's defaults. An existing row stays as it is, even if its session or path differs from
    // the arguments, and the call still succeeds.
    TRY(pool_->execute("INSERT OR IGNORE INTO codex_command_outputs (run_id, command_id, app_session_id, relative_path) "
                       "VALUES ($1, $2, $3, $4)",
                       {run_id, command_id, app_session_id, relative_path}));
    return {};
}

// Compares the old flags as well as the identity, length and generation. If two callers both read
// complete = 0 and both set it to 1, the first matches and the second finds 1 where it expects 0,
// so it gets the conflict.
Result<CommandOutputRecord> CommandOutputRepository::update_flags(const CommandOutputRecord& current, bool complete,
                                                                  bool source_incomplete) const {
    const auto length = TRY(record::sqlite_integer(current.byte_length, "current command output byte length"));
    const auto generation = TRY(record::sqlite_integer(current.generation, "current command output generation"));
    const auto changed = TRY(pool_->execute(
        "UPDATE codex_command_outputs SET complete = $1, source_incomplete = $2, updated_at = strftime('%s', 'now') "
        "WHERE run_id = $3 AND command_id = $4 AND app_session_id = $5 AND relative_path = $6 AND byte_length = $7 "
        "AND generation = $8 AND complete = $9 AND source_incomplete = $10",
        {complete ? 1 : 0, source_incomplete ? 1 : 0, current.run_id, current.command_id, current.app_session_id,
         current.relative_path, length, generation, current.complete ? 1 : 0, current.source_incomplete ? 1 : 0}));
    // SQLite counts matched rows, not altered values, so writing the flags a row already has still
    // counts as 1. A count of 0 means the row is gone or some compared column differs.
    if (changed != 1) {
        return Err(AppError::conflict(
            fmt::format("Command output '{}/{}' changed concurrently", current.run_id, current.command_id)));
    }
    return reread_after_write(*this, current, "update");
}

// Swaps path, length, generation and flags in one statement, so no reader sees the new path with
// the old length. The old flags are not part of the comparison: a row whose flags alone changed
// since it was read is still replaced, and the given flags win.
Result<CommandOutputRecord> CommandOutputRepository::replace_artifact(const CommandOutputRecord& current,
                                                                      std::string_view relative_path,
                                                                      std::uint64_t byte_length,
                                                                      std::uint64_t generation, bool complete,
                                                                      bool source_incomplete) const {
    const auto new_length = TRY(record::sqlite_integer(byte_length, "command output byte length"));
    const auto new_generation = TRY(record::sqlite_integer(generation, "command output generation"));
    const auto length = TRY(record::sqlite_integer(current.byte_length, "current command output byte length"));
    const auto current_generation =
        TRY(record::sqlite_integer(current.generation, "current command output generation"));
    const auto changed = TRY(pool_->execute(
        "UPDATE codex_command_outputs SET relative_path = $1, byte_length = $2, generation = $3, complete = $4, "
        "source_incomplete = $5, updated_at = strftime('%s', 'now') WHERE run_id = $6 AND command_id = $7 "
        "AND app_session_id = $8 AND relative_path = $9 AND byte_length = $10 AND generation = $11",
        {relative_path, new_length, new_generation, complete ? 1 : 0, source_incomplete ? 1 : 0, current.run_id,
         current.command_id, current.app_session_id, current.relative_path, length, current_generation}));
    if (changed != 1) {
        return Err(AppError::conflict(
            fmt::format("Command output '{}/{}' changed during replacement", current.run_id, current.command_id)));
    }
    return reread_after_write(*this, current, "replacement");
}

// The check and the insert are one statement, so no other writer can slip between them. The
// journal row takes its identity, offset and generation from the catalog row itself; only the id,
// length and digest come from the caller. With a catalog length of 100 and 20 new bytes, it
// records expected_offset 100 and byte_length 20, and the catalog stays at 100 until the commit.
Result<PendingCommandOutputAppend> CommandOutputRepository::insert_pending_append(
    const CommandOutputRecord& current, std::vector<std::uint8_t> append_id, std::uint64_t byte_length,
    std::vector<std::uint8_t> digest) const {
    const auto count = TRY(record::sqlite_integer(byte_length, "pending append byte length"));
    const auto offset = TRY(record::sqlite_integer(current.byte_length, "expected append offset"));
    const auto generation = TRY(record::sqlite_integer(current.generation, "expected append generation"));
    // The SELECT's byte_length is the catalog's and lands in expected_offset, while $2 fills the
    // journal's byte_length. NOT EXISTS keeps a command to one pending append, whatever its id.
    auto rows = TRY(pool_->query(
        fmt::format("INSERT INTO codex_command_output_pending_appends ({0}) "
                    "SELECT $1, run_id, command_id, app_session_id, relative_path, byte_length, $2, generation, $3 "
                    "FROM codex_command_outputs WHERE run_id = $4 AND command_id = $5 AND app_session_id = $6 "
                    "AND relative_path = $7 AND byte_length = $8 AND generation = $9 AND NOT EXISTS (SELECT 1 FROM "
                    "codex_command_output_pending_appends WHERE run_id = $4 AND command_id = $5) RETURNING {0}",
                    kPendingAppendColumns),
        {sql::Blob(std::move(append_id)), count, sql::Blob(std::move(digest)), current.run_id, current.command_id,
         current.app_session_id, current.relative_path, offset, generation}));
    // RETURNING gives back the inserted row, so an empty result means the SELECT found no catalog
    // row to copy or a pending append was in the way.
    if (rows.empty()) {
        return Err(AppError::conflict(fmt::format("Command output '{}/{}' changed or already has a pending append",
                                                  current.run_id, current.command_id)));
    }
    return pending_record::pending_append_from_row(rows.front());
}

Result<std::optional<PendingCommandOutputAppend>> CommandOutputRepository::find_pending_append(
    std::string_view run_id, std::string_view command_id) const {
    auto row = TRY(pool_->query_optional(
        fmt::format("SELECT {} FROM codex_command_output_pending_appends WHERE run_id = $1 AND command_id = $2",
                    kPendingAppendColumns),
        {run_id, command_id}));
    if (!row) return std::optional<PendingCommandOutputAppend>{};
    return std::optional(TRY(pending_record::pending_append_from_row(*row)));
}

// Moves the length from expected_offset to expected_offset + byte_length, for example from 100 to
// 120 for 20 bytes. A second commit of the same append finds the length at 120 instead of 100 and
// ends in a conflict, so the bytes are never counted twice.
Result<CommandOutputRecord> CommandOutputRepository::commit_pending_append(
    const PendingCommandOutputAppend& pending) const {
    // Tested by subtraction because the sum itself could wrap: with an offset 5 below the 64-bit
    // maximum and 10 bytes, 10 > 5 is refused, where the addition would give 4.
    if (pending.byte_length > std::numeric_limits<std::uint64_t>::max() - pending.expected_offset) {
        return Err(AppError::storage_error("Command output byte length overflowed"));
    }
    const auto committed =
        TRY(record::sqlite_integer(pending.expected_offset + pending.byte_length, "committed command output length"));
    const auto offset = TRY(record::sqlite_integer(pending.expected_offset, "expected append offset"));
    const auto generation = TRY(record::sqlite_integer(pending.generation, "expected append generation"));
    TRY(record::sqlite_integer(pending.expected_offset, "pending append offset"));
    const auto length = TRY(record::sqlite_integer(pending.byte_length, "pending append byte length"));
    TRY(record::sqlite_integer(pending.generation, "pending append generation"));

    // The guard rolls back on every path below that does not reach the commit.
    auto tx = TRY(pool_->begin(sql::TransactionMode::Immediate));
    // The catalog row must still be at the journalled offset and generation, and the journal row
    // must equal `pending` in each column, the digest included. Either mismatch leaves the length
    // untouched.
    const auto changed = TRY(tx->execute(
        "UPDATE codex_command_outputs SET byte_length = $1, updated_at = strftime('%s', 'now') "
        "WHERE run_id = $2 AND command_id = $3 AND app_session_id = $4 AND relative_path = $5 AND byte_length = $6 "
        "AND generation = $7 AND EXISTS (SELECT 1 FROM codex_command_output_pending_appends p WHERE p.run_id = $2 "
        "AND p.command_id = $3 AND p.append_id = $8 AND p.app_session_id = $4 AND p.relative_path = $5 "
        "AND p.expected_offset = $6 AND p.byte_length = $9 AND p.generation = $7 AND p.digest = $10)",
        {committed, pending.run_id, pending.command_id, pending.app_session_id, pending.relative_path, offset,
         generation, sql::Blob(pending.append_id), length, sql::Blob(pending.digest)}));
    if (changed != 1) return Err(pending_no_longer_matches(pending));
    if (TRY(pending_append::delete_exact_pending(tx, pending)) != 1) return Err(pending_no_longer_matches(pending));
    // Read inside the transaction, so the record shows this append's result and not a later
    // writer's.
    auto row = TRY(tx->query_optional(
        fmt::format("SELECT {} FROM codex_command_outputs WHERE run_id = $1 AND command_id = $2", kCommandOutputColumns),
        {pending.run_id, pending.command_id}));
    if (!row) return Err(pending_no_longer_matches(pending));
    // Decoded before the commit, so a row that does not decode undoes the append instead of
    // reporting an error for one that was stored.
    auto record = TRY(record::command_output_record_from_row(*row));
    TRY(tx.commit());
    return record;
}

// Drops the journal row and leaves the catalog length alone, so the append never counts. It
// commits even when nothing matched, which changes nothing and returns false.
Result<bool> CommandOutputRepository::clear_pending_append(const PendingCommandOutputAppend& pending) const {
    auto tx = TRY(pool_->begin(sql::TransactionMode::Immediate));
    const auto deleted = TRY(pending_append::delete_exact_pending(tx, pending));
    TRY(tx.commit());
    return deleted == 1;
}

// Rows with the same created_at are ordered by run and command, which keeps the order repeatable.
// One row that does not decode fails the whole list, so a caller never takes a partial list for a
// complete one.
Result<std::vector<PendingCommandOutputAppend>> CommandOutputRepository::list_pending_appends() const {
    auto rows = TRY(pool_->query(fmt::format("SELECT {} FROM codex_command_output_pending_appends "
                                             "ORDER BY created_at, run_id, command_id",
                                             kPendingAppendColumns)));
    std::vector<PendingCommandOutputAppend> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(TRY(pending_record::pending_append_from_row(row)));
    return out;
}

// Covers the paths of all sessions, in no set order; a caller that needs them sorted must do it
// itself.
Result<std::vector<std::string>> CommandOutputRepository::all_relative_paths() const {
    auto rows = TRY(pool_->query("SELECT relative_path FROM codex_command_outputs"));
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(TRY(row.text("relative_path")));
    return out;
}

} // namespace tovalo::db_utils::command_output_repository
