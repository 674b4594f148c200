// The only reader and writer of the command output catalog and its
// pending-append journal. Stateless over the shared pool; every write is a
// compare-and-swap on the row the caller read, so a writer that lost a race
// changes nothing. Synchronous and thread-safe; asynchronous callers run it on
// the blocking pool.
#pragma once

#include "db_utils/command_output_repository/records.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::sql {
class Pool;
class Row;
class Transaction;
} // namespace tovalo::platform::sql

namespace tovalo::db_utils::command_output_repository {

namespace record {
// The value as an SQLite integer, or STORAGE_ERROR "{label} exceeds SQLite integer range".
Result<std::int64_t> sqlite_integer(std::uint64_t value, std::string_view label);
// A stored integer as unsigned, or DATABASE_ERROR "Command output {label} must not be negative: {value}".
Result<std::uint64_t> non_negative_u64(std::int64_t value, std::string_view label);
Result<CommandOutputRecord> command_output_record_from_row(const platform::sql::Row& row);
} // namespace record

namespace pending_record {
Result<std::vector<std::uint8_t>> fixed_blob_from_row(const platform::sql::Row& row, std::string_view column,
                                                      std::size_t length);
Result<PendingCommandOutputAppend> pending_append_from_row(const platform::sql::Row& row);
} // namespace pending_record

namespace pending_append {
// Deletes the journal row whose every column equals `pending`; the number deleted.
Result<std::uint64_t> delete_exact_pending(platform::sql::Transaction& tx, const PendingCommandOutputAppend& pending);
} // namespace pending_append

// Inside the caller's transaction: the relative paths of the session's
// outputs in ascending order, then the rows deleted (their journal rows go
// with them). Does not commit.
Result<std::vector<std::string>> delete_for_session_in_transaction(platform::sql::Transaction& tx,
                                                                   std::string_view app_session_id);

class CommandOutputRepository {
public:
    explicit CommandOutputRepository(std::shared_ptr<platform::sql::Pool> pool) : pool_(std::move(pool)) {}

    Result<std::optional<CommandOutputRecord>> find(std::string_view run_id, std::string_view command_id) const;
    // INSERT OR IGNORE of a fresh row; the caller re-reads to learn which row is there.
    Result<void> insert_if_absent(std::string_view run_id, std::string_view command_id,
                                  std::string_view app_session_id, std::string_view relative_path) const;
    // CONFLICT "Command output '{}/{}' changed concurrently" unless `current` is still the stored row.
    Result<CommandOutputRecord> update_flags(const CommandOutputRecord& current, bool complete,
                                             bool source_incomplete) const;
    // CONFLICT "Command output '{}/{}' changed during replacement" unless path,
    // length and generation are still those of `current`.
    Result<CommandOutputRecord> replace_artifact(const CommandOutputRecord& current, std::string_view relative_path,
                                                 std::uint64_t byte_length, std::uint64_t generation, bool complete,
                                                 bool source_incomplete) const;
    // The journal row of a new append at `current`'s length and generation;
    // CONFLICT "Command output '{}/{}' changed or already has a pending append"
    // when the row moved on or a journal row is already there.
    Result<PendingCommandOutputAppend> insert_pending_append(const CommandOutputRecord& current,
                                                             std::vector<std::uint8_t> append_id,
                                                             std::uint64_t byte_length,
                                                             std::vector<std::uint8_t> digest) const;
    Result<std::optional<PendingCommandOutputAppend>> find_pending_append(std::string_view run_id,
                                                                          std::string_view command_id) const;
    // One transaction: the catalog length moves from the journalled offset to
    // its end and exactly this journal row goes; the record afterwards.
    Result<CommandOutputRecord> commit_pending_append(const PendingCommandOutputAppend& pending) const;
    // Whether exactly this journal row was deleted (a row already gone is false, not an error).
    Result<bool> clear_pending_append(const PendingCommandOutputAppend& pending) const;
    // Every journal row, oldest first.
    Result<std::vector<PendingCommandOutputAppend>> list_pending_appends() const;
    Result<std::vector<std::string>> all_relative_paths() const;

private:
    std::shared_ptr<platform::sql::Pool> pool_;
};

} // namespace tovalo::db_utils::command_output_repository
