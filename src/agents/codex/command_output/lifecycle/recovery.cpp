// Recovery of one command output before anybody reads, extends, completes or
// replaces it: the decisions are taken afresh from the file length and the
// journal row every time, so a call after any failure repeats only the work
// that is left.
#include "agents/codex/command_output/storage/file_io.hpp"
#include "agents/codex/command_output/store.hpp"
#include "db_utils/command_output_repository/repository.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <limits>

namespace tovalo::agents::codex::command_output {

namespace lifecycle::recovery {

namespace {

constexpr std::string_view kRecoveryLogTarget = "app::agents::codex::command_output::lifecycle::recovery";

// Measures the file and refuses states that recovery cannot mend. With a row of 100 bytes, a file
// of 60 is a storage error because counted bytes are gone, while a file of 130 returns 130 and
// leaves the extra 30 to the tail steps. So a returned length is never below `record.byte_length`.
Result<std::uint64_t> ensure_artifact_length(const storage::ArtifactFiles& files, const CommandOutputRecord& record) {
    const auto length = TRY(files.artifact_length(record.relative_path));
    if (!length) {
        // A row that counts no bytes loses nothing when its file is absent, so the empty file is
        // made anew; with any counted bytes the absence is an error.
        if (record.byte_length == 0) {
            TRY(files.create_durable_empty_artifact(record.relative_path));
            return std::uint64_t{0};
        }
        return Err(AppError::not_found_error(fmt::format("Command output artifact is missing for '{}/{}'",
                                                         record.run_id, record.command_id)));
    }
    if (*length < record.byte_length) {
        return Err(AppError::storage_error(
            fmt::format("Command output catalog is ahead of durable data for '{}/{}': catalog={}, file={}",
                        record.run_id, record.command_id, record.byte_length, *length)));
    }
    return *length;
}

// Used when no journal row accounts for bytes past the catalog's length: with 100 in the catalog
// and 130 in the file, the last 30 are cut. It relies on `ensure_artifact_length` having refused
// shorter files, so a difference here means surplus bytes.
Result<void> recover_unexplained_tail(const storage::ArtifactFiles& files, const CommandOutputRecord& record,
                                      std::uint64_t file_length) {
    if (file_length == record.byte_length) return {};
    LOG_WARN(kRecoveryLogTarget, "Discarding unexplained command output tail for '{}/{}': catalog={}, file={}",
             record.run_id, record.command_id, record.byte_length, file_length);
    return files.truncate_artifact(record.relative_path, record.byte_length);
}

// The journal row must continue exactly where the catalog row ends, in the same session, path and
// generation. Checking this before the tail is judged keeps a foreign or stale row from steering a
// truncation or a commit.
Result<void> ensure_pending_matches(const CommandOutputRecord& record, const PendingCommandOutputAppend& pending) {
    if (pending.app_session_id != record.app_session_id || pending.relative_path != record.relative_path ||
        pending.expected_offset != record.byte_length || pending.generation != record.generation) {
        return Err(AppError::database_error(fmt::format(
            "Pending append for command output '{}/{}' does not match its catalog row", record.run_id, record.command_id)));
    }
    return {};
}

// Compares against the room left below the maximum instead of adding first, since an unsigned sum
// would wrap silently and could match a small file length.
Result<std::uint64_t> pending_end(const PendingCommandOutputAppend& pending) {
    if (pending.byte_length > std::numeric_limits<std::uint64_t>::max() - pending.expected_offset) {
        return Err(AppError::storage_error("Pending append length overflowed"));
    }
    return pending.expected_offset + pending.byte_length;
}

// Cuts the file back before clearing the journal row: if the cut fails, the row remains and the
// next call comes through here again. A row that could not be cleared as given is reported as a
// conflict.
Result<void> discard_pending_tail(const storage::ArtifactFiles& files,
                                  const db_utils::command_output_repository::CommandOutputRepository& repository,
                                  const CommandOutputRecord& record, std::uint64_t file_length,
                                  const PendingCommandOutputAppend& pending) {
    if (file_length != record.byte_length) TRY(files.truncate_artifact(record.relative_path, record.byte_length));
    if (!TRY(repository.clear_pending_append(pending))) {
        return Err(AppError::conflict(fmt::format("Pending append for command output '{}/{}' changed during recovery",
                                                  record.run_id, record.command_id)));
    }
    return {};
}

// Decides between committing and discarding the journalled bytes. With 100 bytes in the catalog
// and 30 pending, the end is 130: a file of 130 goes on to the digest check, while one of 120 or
// 140 is cut to 100, its journal row cleared and the record returned unchanged.
Result<CommandOutputRecord> recover_pending_tail(
    const storage::ArtifactFiles& files, const db_utils::command_output_repository::CommandOutputRepository& repository,
    CommandOutputRecord record, const PendingCommandOutputAppend& pending, std::uint64_t file_length) {
    const auto end = TRY(pending_end(pending));
    if (file_length != end) {
        TRY(discard_pending_tail(files, repository, record, file_length, pending));
        return record;
    }
    const auto path = TRY(files.resolve_relative_path(record.relative_path));
    // The right length does not prove the right content, so the appended range alone is hashed and
    // compared with the journal's digest.
    const auto digest = TRY(files.artifact_range_digest(path, pending.expected_offset, pending.byte_length));
    if (digest != pending.digest) {
        // The tail is dropped and the call still fails, so the caller learns that bytes were lost;
        // a later call finds no pending row and a matching length, and succeeds.
        TRY(discard_pending_tail(files, repository, record, file_length, pending));
        return Err(AppError::storage_error(fmt::format("Pending append checksum mismatch for command output '{}/{}'",
                                                       record.run_id, record.command_id)));
    }
    // The data must be synced before the catalog counts it. In the other order a crash could leave
    // the catalog ahead of the file, which `ensure_artifact_length` refuses.
    TRY(files.sync_artifact_data(record.relative_path));
    return repository.commit_pending_append(pending);
}

} // namespace

} // namespace lifecycle::recovery

// Takes no lock and does blocking file and database work; `recover_all_pending_appends` holds the
// artefact's lock around it and runs it in `spawn_blocking`. The returned record is the one to use
// afterwards, as a committed append may have changed it.
Result<CommandOutputRecord> CommandOutputStore::recover_record_blocking(CommandOutputRecord record) const {
    using namespace lifecycle::recovery;
    TRY(ensure_backed());
    const auto file_length = TRY(ensure_artifact_length(*files_, record));
    auto pending = TRY(repository_->find_pending_append(record.run_id, record.command_id));
    if (!pending) {
        TRY(recover_unexplained_tail(*files_, record, file_length));
        return record;
    }
    TRY(ensure_pending_matches(record, *pending));
    return recover_pending_tail(*files_, *repository_, std::move(record), *pending, file_length);
}

// True for the same two losses that `ensure_artifact_length` refuses: a missing file with counted
// bytes, or a file shorter than the catalog says. A store without backing or an unreadable length
// answers false, so true rests on an actual measurement.
bool CommandOutputStore::catalog_needs_authoritative_repair(const CommandOutputRecord& record) {
    if (!ensure_backed()) return false;
    auto length = files_->artifact_length(record.relative_path);
    if (!length) return false;
    if (!*length) return record.byte_length > 0;
    return **length < record.byte_length;
}

} // namespace tovalo::agents::codex::command_output
