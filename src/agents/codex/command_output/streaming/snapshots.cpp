// The snapshot operations of the command output store: replacement of the
// artefact by a source file, the settlement of a possibly truncated snapshot
// and the materialisation of a rebuilt one. The replacement never rewrites an
// artefact in place: a changed snapshot goes to a new durable file that one
// compare-and-swap of the catalog row publishes, and every failure before that
// leaves the row naming the previous artefact.
#include "agents/codex/command_output/staged.hpp"
#include "agents/codex/command_output/storage/file_io.hpp"
#include "agents/codex/command_output/storage/file_operations.hpp"
#include "agents/codex/command_output/storage/paths.hpp"
#include "agents/codex/command_output/store.hpp"
#include "agents/codex/command_output/streaming/streaming_source.hpp"
#include "db_utils/command_output_repository/repository.hpp"
#include "platform/async/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tovalo::agents::codex::command_output {

using platform::async::Task;
using streaming::streaming_source::SourceFile;
using streaming::streaming_source::StagedArtifact;

namespace streaming {

namespace {

// Result of the comparison that decides whether a replacement needs a new file. Both flags default
// to false, so a bare SnapshotComparison{} means the contents differ and the source still stands
// at its start.
struct SnapshotComparison {
    bool identical = false;
    // Whether the source was read from at all: it must then be rewound.
    bool source_read = false;
};

// Runs the cheap tests first: different lengths settle the answer without opening the artefact.
// The record must already be recovered, since its byte_length is taken as the true length of the
// stored output.
Result<SnapshotComparison> compare_source_to_record(const storage::ArtifactFiles& files,
                                                    const CommandOutputRecord& current, SourceFile& source) {
    if (source.size() != current.byte_length) return SnapshotComparison{};
    const auto path = TRY(files.resolve_relative_path(current.relative_path));
    // Both sides are empty here, because the lengths matched above. Nothing is read, so
    // source_read stays false and the caller has nothing to rewind.
    if (current.byte_length == 0) return SnapshotComparison{.identical = true};
    auto fd = files.operations().open(path, O_RDONLY, 0);
    if (!fd) {
        return Err(AppError::storage_error(
            fmt::format("Failed to open command output artifact '{}': {}", path.string(), fd.error().message())));
    }
    storage::OpenFile artifact(files.operations_handle(), *fd);
    std::uint64_t total = 0;
    const bool same = TRY(streaming_source::compare_source_to_artifact(source, files.operations(), artifact.fd(),
                                                                       current.byte_length, total));
    // The helper also answers true for a source that runs on past the stored length, so the total
    // must match as well. With 10 stored bytes and a source that grew to 15 after it was opened,
    // same is true but total is 15, and the result is not identical.
    return SnapshotComparison{.identical = same && total == current.byte_length, .source_read = true};
}

// Flush comes before the full sync, and both must succeed before the row may name this file. An
// error from either ends the staging, and the caller's StagedArtifact then removes the file.
Result<void> persist_staged_artifact(const storage::ArtifactFiles& files, int fd, const std::filesystem::path& path) {
    auto& ops = files.operations();
    if (auto ec = ops.flush(fd)) return Err(storage::errors::artifact_error("write", path, ec));
    if (auto ec = ops.full_sync(fd)) return Err(storage::errors::artifact_error("persist", path, ec));
    return {};
}

// Copies the source into a new file under a fresh relative path and makes it durable, without
// touching the catalog. The source must stand at offset 0, because the copy starts wherever its
// descriptor is.
Result<StagedArtifact> stage_source_artifact(const storage::ArtifactFiles& files,
                                             const std::shared_ptr<storage::FileOperations>& ops, SourceFile& source) {
    const auto relative_path = storage::paths::new_relative_path();
    const auto path = TRY(files.resolve_relative_path(relative_path));
    TRY(files.ensure_output_directory());
    // O_EXCL makes the open fail when the name already exists, so an existing artefact is never
    // overwritten. The StagedArtifact is built only after this succeeds, so a failed create cannot
    // lead to the removal of a file that belongs to someone else.
    auto fd = ops->open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return Err(storage::errors::artifact_error("create", path, fd.error()));
    // From here on every early return destroys this object, and its destructor deletes the partly
    // written file.
    StagedArtifact staged(ops, relative_path, path);
    {
        storage::OpenFile file(ops, *fd);
        staged.byte_length = TRY(streaming_source::copy_source(source, *ops, file.fd()));
        // Checked after the copy, so that a source that was modified while being read ends in a
        // conflict instead of being published as a mix of old and new bytes.
        TRY(source.ensure_unchanged());
        TRY(persist_staged_artifact(files, file.fd(), path));
    }
    if (!path.has_parent_path()) return Err(AppError::invalid_path("Command output path has no parent directory"));
    // Syncing the file covers its contents, but its name lives in the directory. Without this step
    // a crash could leave a committed row that names a file whose directory entry was lost.
    if (auto ec = ops->directory_sync(path.parent_path())) {
        return Err(AppError::storage_error(fmt::format("Failed to persist command output directory '{}': {}",
                                                       path.parent_path().string(), ec.message())));
    }
    return staged;
}

// Switches the row from the current artefact to the staged one. The order matters: the row is
// swapped first, then the stage is released, and only then is the old file removed, so the row
// never names a file that was already deleted here.
Result<CommandOutputRecord> publish_staged_replacement(
    const storage::ArtifactFiles& files, const db_utils::command_output_repository::CommandOutputRepository& repository,
    const CommandOutputRecord& current, StagedArtifact& staged, bool complete, bool source_incomplete) {
    // The next generation is current.generation + 1, which would wrap to 0 at the largest value
    // and make a new artefact look older than its predecessors.
    if (current.generation == std::numeric_limits<std::uint64_t>::max()) {
        return Err(AppError::storage_error("Command output generation overflowed"));
    }
    auto replaced = TRY(repository.replace_artifact(current, staged.relative_path(), staged.byte_length,
                                                    current.generation + 1, complete, source_incomplete));
    // Reached only once the row names the new file. Released any earlier, the stage would leave a
    // stray file behind when the swap fails; never released, its destructor would delete the file
    // that the row now names.
    staged.publish();
    // Best effort, because the replacement has already been committed: a leftover old file is no
    // reason to report failure to the caller.
    files.remove_artifact_best_effort(current.relative_path);
    return replaced;
}

// Drops the journalled append of a command whose artefact is about to be replaced as a whole,
// since its bytes were meant for the old file. No journal row counts as success; a row that can no
// longer be cleared as it was found is a conflict.
Result<void> clear_pending_for_repair(const db_utils::command_output_repository::CommandOutputRepository& repository,
                                      const CommandOutputRecord& record) {
    auto pending = TRY(repository.find_pending_append(record.run_id, record.command_id));
    if (!pending) return {};
    if (!TRY(repository.clear_pending_append(*pending))) {
        return Err(AppError::conflict(fmt::format("Pending append for command output '{}/{}' changed during repair",
                                                  record.run_id, record.command_id)));
    }
    return {};
}

// Compares the stored bytes with the start of the snapshot, chunk by chunk. Precondition: snapshot
// holds at least current.byte_length bytes, which the caller checks first; otherwise the memcmp
// would read past its end.
Result<void> verify_existing_prefix(const storage::ArtifactFiles& files, const CommandOutputRecord& current,
                                    std::string_view snapshot) {
    if (current.byte_length == 0) return {};
    const auto path = TRY(files.resolve_relative_path(current.relative_path));
    auto fd = files.operations().open(path, O_RDONLY, 0);
    if (!fd) {
        return Err(AppError::storage_error(
            fmt::format("Failed to open existing command output '{}': {}", path.string(), fd.error().message())));
    }
    storage::OpenFile file(files.operations_handle(), *fd);
    auto buffer = streaming_source::comparison_buffer();
    for (std::uint64_t offset = 0; offset < current.byte_length;) {
        // The last chunk is cut to what remains. If a chunk were 4 bytes and 10 were stored, the
        // reads would be 4, 4 and 2 bytes at offsets 0, 4 and 8.
        const auto chunk = static_cast<std::size_t>(
            std::min<std::uint64_t>(current.byte_length - offset, streaming_source::kSnapshotChunkBytes));
        if (auto ec = files.operations().read_exact_at(file.fd(), offset, std::span<char>(buffer.data(), chunk))) {
            return Err(AppError::io_error(ec.message()));
        }
        if (std::memcmp(buffer.data(), snapshot.data() + offset, chunk) != 0) {
            return Err(AppError::conflict(fmt::format("Materialized command output does not extend stored bytes for '{}/{}'",
                                                      current.run_id, current.command_id)));
        }
        offset += chunk;
    }
    return {};
}

// The size of the file at `path`, links followed.
Result<std::uint64_t> snapshot_length(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return Err(AppError::storage_error(fmt::format("Failed to inspect command output source '{}': {}",
                                                       path.string(), std::generic_category().message(errno))));
    }
    return static_cast<std::uint64_t>(st.st_size);
}

} // namespace

} // namespace streaming

Result<CommandOutputRecord> CommandOutputStore::finish_identical_replacement_blocking(const CommandOutputRecord& current,
                                                                                      bool complete,
                                                                                      bool source_incomplete) const {
    TRY(ensure_backed());
    // Completion only ever goes from false to true: a stored true with a given false stays true.
    // The source-incomplete flag is not merged but replaced, so a given false clears a stored
    // true.
    const bool merged_complete = current.complete || complete;
    if (merged_complete == current.complete && source_incomplete == current.source_incomplete) return current;
    return repository_->update_flags(current, merged_complete, source_incomplete);
}

// Chooses between three outcomes: repair when the catalog claims more than the file holds, a mere
// flag update when the contents match, and otherwise a new artefact. The source is opened before
// any of them, so an unreadable source fails before recovery or the journal is touched.
Result<CommandOutputRecord> CommandOutputStore::replace_snapshot_from_path_locked_blocking(
    CommandOutputRecord record, const std::filesystem::path& source_path, bool complete, bool source_incomplete) {
    TRY(ensure_backed());
    auto source = TRY(SourceFile::open(source_path));
    // Computed here because the record is moved into the recovery further down. Merging it again
    // in the identical case changes nothing, as the OR has the same result twice.
    const bool merged_complete = record.complete || complete;
    // For example, a row with length 100 whose file has 60 bytes takes this path. The journal is
    // cleared only after staging succeeded, so a failed copy leaves the pending append as it was.
    if (catalog_needs_authoritative_repair(record)) {
        // The stored artefact cannot be trusted: neither recovered nor compared.
        auto staged = TRY(streaming::stage_source_artifact(*files_, files_->operations_handle(), source));
        // A failure drops the staged artefact, which removes its file.
        TRY(streaming::clear_pending_for_repair(*repository_, record));
        return streaming::publish_staged_replacement(*files_, *repository_, record, staged, merged_complete,
                                                     source_incomplete);
    }
    auto current = TRY(recover_record_blocking(std::move(record)));
    const auto comparison = TRY(streaming::compare_source_to_record(*files_, current, source));
    if (comparison.identical) {
        // The bytes were compared over a period of time, so the match counts only if the source is
        // still the one that was opened.
        TRY(source.ensure_unchanged());
        return finish_identical_replacement_blocking(current, merged_complete, source_incomplete);
    }
    // The comparison moved the descriptor's offset. Without the rewind the copy would start where
    // the comparison stopped and the new artefact would lack its beginning.
    if (comparison.source_read) TRY(source.rewind());
    auto staged = TRY(streaming::stage_source_artifact(*files_, files_->operations_handle(), source));
    return streaming::publish_staged_replacement(*files_, *repository_, current, staged, merged_complete,
                                                 source_incomplete);
}

// Decides which of two possibly partial outputs to keep. When the stream covered the output, the
// stored bytes stay with their own source-incomplete flag and the snapshot is not even inspected;
// every other path that succeeds sets that flag to true.
Result<CommandOutputRecord> CommandOutputStore::settle_truncated_snapshot_blocking(const CommandOutputIdentity& identity,
                                                                                   const std::filesystem::path& source_path,
                                                                                   bool complete,
                                                                                   bool stream_covers_output) {
    auto record = TRY(record_for_write_blocking(identity));
    if (catalog_needs_authoritative_repair(record)) {
        return replace_snapshot_from_path_locked_blocking(std::move(record), source_path, complete, true);
    }
    auto current = TRY(recover_record_blocking(std::move(record)));
    if (stream_covers_output) return finish_identical_replacement_blocking(current, complete, current.source_incomplete);
    const auto length = TRY(streaming::snapshot_length(source_path));
    // Only a strictly longer stored output wins. With 500 stored bytes a snapshot of 300 is
    // ignored, while one of 500 goes on to the replacement, which updates just the flags if the
    // bytes match and otherwise takes the snapshot.
    if (current.byte_length > length) return finish_identical_replacement_blocking(current, complete, true);
    return replace_snapshot_from_path_locked_blocking(std::move(current), source_path, complete, true);
}

// Grows the stored output by the missing tail only: with "abc" stored, the snapshot "abcdef"
// appends "def". The length check must precede the prefix check and the substr, which both rely on
// the snapshot being at least as long as the stored bytes.
Result<CommandOutputRecord> CommandOutputStore::materialize_snapshot_blocking(const CommandOutputIdentity& identity,
                                                                              std::string_view snapshot, bool complete,
                                                                              bool source_incomplete) const {
    auto record = TRY(record_for_write_blocking(identity));
    auto current = TRY(recover_record_blocking(std::move(record)));
    if (current.byte_length > snapshot.size()) {
        return Err(AppError::conflict(fmt::format("Stored command output '{}/{}' is longer than the materialized snapshot",
                                                  current.run_id, current.command_id)));
    }
    TRY(streaming::verify_existing_prefix(*files_, current, snapshot));
    const auto suffix = snapshot.substr(static_cast<std::size_t>(current.byte_length));
    // The append commits before the flags are updated. If the flag update then fails, a repeated
    // call with the same snapshot finds an empty suffix, skips the append and only sets the flags.
    if (!suffix.empty()) current = TRY(append_record_bytes_blocking(current, suffix));
    const bool merged_complete = current.complete || complete;
    // Unlike in a replacement, this flag is merged with OR: the stored bytes remain part of the
    // output, so a gap recorded for them is not cleared.
    const bool merged_incomplete = current.source_incomplete || source_incomplete;
    if (merged_complete == current.complete && merged_incomplete == current.source_incomplete) return current;
    return repository_->update_flags(current, merged_complete, merged_incomplete);
}

// Takes no lock itself; the caller must hold the artifact lock until the task has finished.
Task<Result<CommandOutputRecord>> CommandOutputStore::replace_snapshot_from_path_locked(
    CommandOutputRecord record, std::shared_ptr<const staged::StagedCommandOutput> staged, bool complete,
    bool source_incomplete) {
    if (!staged) co_return Err(AppError::internal_error("No staged command output was given"));
    // The lambda owns the record and a share of the staged output, which keeps that object alive
    // while the blocking body reads its path. The store is captured as a bare pointer and must
    // outlive the task.
    co_return co_await platform::async::spawn_blocking(
        [this, record = std::move(record), staged = std::move(staged), complete, source_incomplete]() mutable {
            return replace_snapshot_from_path_locked_blocking(std::move(record), staged->path(), complete,
                                                              source_incomplete);
        });
}

Task<Result<CommandOutputRecord>> CommandOutputStore::settle_truncated_snapshot_from_path(
    CommandOutputIdentity identity, std::shared_ptr<const staged::StagedCommandOutput> staged, bool complete,
    bool stream_covers_output) {
    if (auto valid = validation::validate_identity(identity.app_session_id, identity.run_id, identity.command_id);
        !valid) {
        co_return Err(valid.error());
    }
    if (!staged) co_return Err(AppError::internal_error("No staged command output was given"));
    // The guard lives in the coroutine frame, so the lock stays held until the blocking body has
    // returned. The identity is checked before this point, so a blank part fails without waiting
    // for the lock.
    auto lock = co_await artifact_lock(identity.run_id, identity.command_id);
    co_return co_await platform::async::spawn_blocking(
        [this, identity = std::move(identity), staged = std::move(staged), complete, stream_covers_output] {
            return settle_truncated_snapshot_blocking(identity, staged->path(), complete, stream_covers_output);
        });
}

Task<Result<CommandOutputRecord>> CommandOutputStore::materialize_snapshot(CommandOutputIdentity identity,
                                                                          std::string snapshot, bool complete,
                                                                          bool source_incomplete) {
    if (auto valid = validation::validate_identity(identity.app_session_id, identity.run_id, identity.command_id);
        !valid) {
        co_return Err(valid.error());
    }
    // Held across the blocking call below, so that no other holder of this lock can change the
    // output between the prefix check and the append.
    auto lock = co_await artifact_lock(identity.run_id, identity.command_id);
    co_return co_await platform::async::spawn_blocking(
        [this, identity = std::move(identity), snapshot = std::move(snapshot), complete, source_incomplete] {
            return materialize_snapshot_blocking(identity, snapshot, complete, source_incomplete);
        });
}

} // namespace tovalo::agents::codex::command_output
