/*
 * Keeps each command's output as one file plus one catalog row, and lets it be appended to, marked
 * complete, read in ranges and removed. Blocking work runs on the blocking pool; the public tasks
 * validate, lock where they do so themselves, and hand over. Writes find or create the record,
 * settle any append left in the journal, and only then change anything. An append goes journal
 * row, file bytes, commit, in that order, so an interruption leaves a row from which the next
 * operation can settle the file. Ownership is compared on base session ids throughout.
 */
#include "agents/codex/command_output/store.hpp"

#include "agents/codex/command_output/lifecycle/locks.hpp"
#include "agents/codex/command_output/staged.hpp"
#include "agents/codex/command_output/storage/file_io.hpp"
#include "agents/codex/command_output/storage/file_operations.hpp"
#include "agents/codex/command_output/storage/paths.hpp"
#include "agents/codex/command_output/storage/reading.hpp"
#include "db_utils/command_output_repository/repository.hpp"
#include "db_utils/registered_settings.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <limits>

namespace tovalo::agents::codex::command_output {

using platform::async::Task;

namespace {

constexpr std::string_view kStoreLogTarget = "app::agents::codex::command_output";
AppError belongs_to_another_session(std::string_view run_id, std::string_view command_id) {
    return AppError::conflict(fmt::format("Command output '{}/{}' belongs to another session", run_id, command_id));
}

} // namespace

// Leaves the pool, files and repository null; ensure_backed then turns their use into an error
// instead of a null dereference.
CommandOutputStore::CommandOutputStore() = default;

// A null files handle selects the real system calls, so another implementation can be passed in.
// The pool is copied into pool_ and moved into the repository; members are initialised in the
// order the class declares them, so pool_ must stay declared ahead of repository_.
CommandOutputStore::CommandOutputStore(std::filesystem::path local_data_dir, std::shared_ptr<platform::sql::Pool> pool,
                                       std::shared_ptr<storage::FileOperations> files)
    : pool_(pool),
      files_(std::make_shared<storage::ArtifactFiles>(std::move(local_data_dir),
                                                      files ? std::move(files) : storage::system_file_operations())),
      repository_(std::make_shared<db_utils::command_output_repository::CommandOutputRepository>(std::move(pool))) {}

CommandOutputStore::~CommandOutputStore() = default;

Result<void> CommandOutputStore::ensure_backed() const {
    if (!pool_ || !files_ || !repository_) {
        return Err(AppError::internal_error("This command output store has no storage of its own"));
    }
    return {};
}

// Prefers the store registered with the app; otherwise builds a new one over the app's pool
// without registering it, so each such call gives a separate object. An unknown data directory is
// refused, as an empty path would make the artefact paths relative to the working directory.
Result<std::shared_ptr<CommandOutputStore>> CommandOutputStore::from_app_handle(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<CommandOutputStore>()) return registered;
    const auto& local_data = app.directories().local_data;
    if (local_data.empty()) {
        return Err(AppError::config_error(
            "Failed to resolve command output storage directory: the local data directory is unknown"));
    }
    auto pool = app.try_state<platform::sql::Pool>();
    if (!pool) return Err(db_utils::database_not_ready());
    return std::make_shared<CommandOutputStore>(local_data, std::move(pool));
}

Task<ArtifactLockGuard> CommandOutputStore::artifact_lock(std::string run_id, std::string command_id) {
    co_return ArtifactLockGuard(co_await lifecycle::locks::acquire_artifact_lock(std::move(run_id), std::move(command_id)));
}

// Finds the command's record or creates it, file first and row second, so that a row never names a
// file that was not yet made. The price is that every failure after the file is created has to
// remove it again. Another writer may insert between the first find and the insert, so the row is
// read back and its contents decide, not the fact that the insert succeeded.
Result<CommandOutputRecord> CommandOutputStore::record_for_write_blocking(const CommandOutputIdentity& identity) const {
    TRY(ensure_backed());
    const std::string owner(utils::sessions::base_session_id(identity.app_session_id));
    if (auto found = TRY(repository_->find(identity.run_id, identity.command_id))) {
        // An existing record of another session is refused before any file is created.
        if (found->app_session_id != owner) return Err(belongs_to_another_session(identity.run_id, identity.command_id));
        return std::move(*found);
    }
    const auto relative_path = storage::paths::new_relative_path();
    TRY(files_->create_durable_empty_artifact(relative_path));
    // An insert that finds a row already there is not an error at this point; the read-back below
    // sorts that case out.
    if (auto inserted = repository_->insert_if_absent(identity.run_id, identity.command_id, owner, relative_path);
        !inserted) {
        files_->remove_artifact_best_effort(relative_path);
        return Err(inserted.error());
    }
    auto found = repository_->find(identity.run_id, identity.command_id);
    if (!found) {
        files_->remove_artifact_best_effort(relative_path);
        return Err(found.error());
    }
    // The lookup worked but gave no row, for instance because it was deleted right after the
    // insert; the new file would then belong to nothing.
    if (!*found) {
        files_->remove_artifact_best_effort(relative_path);
        return Err(AppError::conflict(
            fmt::format("Command output '{}/{}' could not be created", identity.run_id, identity.command_id)));
    }
    auto row = std::move(**found);
    // A different owner means the row came from another writer, so it does not refer to our file
    // and the file can go.
    if (row.app_session_id != owner) {
        files_->remove_artifact_best_effort(relative_path);
        return Err(AppError::conflict(fmt::format("Command output '{}/{}' already belongs to another session",
                                                  identity.run_id, identity.command_id)));
    }
    // Another writer's row won the insert: ours is an orphan file.
    if (row.relative_path != relative_path) files_->remove_artifact_best_effort(relative_path);
    // Carries the path that is in the catalog, which may be the other writer's; callers must use
    // it and not assume a path of their own.
    return row;
}

// The closure captures this, so the store must stay alive until the task has finished. The same
// holds for the other tasks that hand work to the blocking pool.
Task<Result<CommandOutputRecord>> CommandOutputStore::record_for_write(CommandOutputIdentity identity) {
    co_return co_await platform::async::spawn_blocking(
        [this, identity = std::move(identity)] { return record_for_write_blocking(identity); });
}

Task<Result<CommandOutputRecord>> CommandOutputStore::recover_record(CommandOutputRecord record) {
    co_return co_await platform::async::spawn_blocking(
        [this, record = std::move(record)] { return recover_record_blocking(record); });
}

// Expects a record that has already been through recovery, since its byte_length is the base for
// the new length and for the journalled append. The checks all come before the journal row is
// written, so a refused append leaves nothing to settle.
Result<CommandOutputRecord> CommandOutputStore::append_record_bytes_blocking(const CommandOutputRecord& record,
                                                                             std::string_view bytes) const {
    TRY(ensure_backed());
    if (record.complete) {
        return Err(AppError::conflict(fmt::format("Completed command output '{}/{}' cannot be extended in place",
                                                  record.run_id, record.command_id)));
    }
    if (bytes.empty()) {
        return Err(AppError::invalid_argument("Pending command output append must contain at least one byte"));
    }
    // Asks whether the bytes fit in the room left, as the sum itself could wrap to a small number
    // and pass.
    if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - record.byte_length) {
        return Err(AppError::storage_error("Command output byte length overflowed"));
    }
    // SQLite integers are signed 64-bit, so a length above 9223372036854775807 fits the unsigned
    // type but not the column. Checking now stops the append before any bytes reach the file.
    TRY(db_utils::command_output_repository::record::sqlite_integer(record.byte_length + bytes.size(),
                                                                    "committed command output length"));
    const auto uuid = utils::ids::parse_uuid(utils::ids::new_v4_uuid());
    if (!uuid) return Err(AppError::internal_error("A new UUID could not be read back"));
    std::vector<std::uint8_t> append_id(uuid->begin(), uuid->end());
    // The row records the size and SHA-256 of the bytes before the file changes, which gives
    // recovery something to compare the file's tail with.
    auto pending = TRY(repository_->insert_pending_append(record, std::move(append_id), bytes.size(),
                                                          storage::digest::bytes_digest(bytes)));
    // From here a failure leaves the journal row: the next operation on this
    // command settles it before anything else.
    TRY(files_->write_pending_append(record, pending, bytes));
    auto committed = repository_->commit_pending_append(pending);
    if (!committed) {
        // The bytes are already on disk at this point, so the message says that it was the commit
        // that failed. The caller should not take this error to mean that nothing was written.
        return Err(AppError::storage_error(
            fmt::format("Durable command output bytes could not be committed: {}", committed.error().to_string())));
    }
    return std::move(*committed);
}

// The artefact lock is not taken here, unlike in mark_complete and read_range_owned, so keeping
// other work on the same command apart is up to the caller.
Task<Result<CommandOutputRecord>> CommandOutputStore::append(CommandOutputIdentity identity, std::string bytes) {
    if (auto valid = validation::validate_identity(identity.app_session_id, identity.run_id, identity.command_id);
        !valid) {
        co_return Err(valid.error());
    }
    co_return co_await platform::async::spawn_blocking(
        [this, identity = std::move(identity), bytes = std::move(bytes)]() -> Result<CommandOutputRecord> {
            auto record = TRY(record_for_write_blocking(identity));
            record = TRY(recover_record_blocking(std::move(record)));
            // Empty input still creates a missing record and settles an old journal row, and it
            // succeeds on a completed output, where a non-empty append is a conflict.
            if (bytes.empty()) return record;
            return append_record_bytes_blocking(record, bytes);
        });
}

// A command that never wrote anything gets its record and empty file here, so it ends up as a
// completed output of 0 bytes rather than a missing one.
Task<Result<CommandOutputRecord>> CommandOutputStore::mark_complete(CommandOutputIdentity identity,
                                                                    bool source_incomplete) {
    if (auto valid = validation::validate_identity(identity.app_session_id, identity.run_id, identity.command_id);
        !valid) {
        co_return Err(valid.error());
    }
    // Lives in the coroutine frame, so the lock is held until the blocking work has finished;
    // taken inside a narrower scope it would no longer cover the find, recovery and update
    // together.
    auto lock = co_await artifact_lock(identity.run_id, identity.command_id);
    co_return co_await platform::async::spawn_blocking(
        [this, identity = std::move(identity), source_incomplete]() -> Result<CommandOutputRecord> {
            auto record = TRY(record_for_write_blocking(identity));
            record = TRY(recover_record_blocking(std::move(record)));
            // Once known to be cut short at its source, an output stays so.
            const bool incomplete = record.source_incomplete || source_incomplete;
            // Repeating the call changes nothing: a complete record with source_incomplete set
            // returns as it is whether false or true is passed. A complete record without the flag
            // is still updated when true arrives.
            if (record.complete && incomplete == record.source_incomplete) return record;
            return repository_->update_flags(record, true, incomplete);
        });
}

// Unlike the writes, a read never creates a record. The request is checked before waiting for the
// lock, so a malformed one fails at once.
Task<Result<CommandOutputRangeResult>> CommandOutputStore::read_range_owned(CommandOutputRangeRequest request) {
    if (auto valid = storage::reading::validate_read_request(request.app_session_id, request.run_id,
                                                             request.command_id, request.generation, request.max_bytes);
        !valid) {
        co_return Err(valid.error());
    }
    auto lock = co_await artifact_lock(request.run_id, request.command_id);
    co_return co_await platform::async::spawn_blocking(
        [this, request = std::move(request)]() -> Result<CommandOutputRangeResult> {
            TRY(ensure_backed());
            auto found = TRY(repository_->find(request.run_id, request.command_id));
            if (!found) return Err(storage::reading::not_found_error(request.run_id, request.command_id));
            // Checked before recovery, so a request from another session causes no work on the
            // files or the journal.
            TRY(storage::reading::ensure_read_owner(*found,
                                                    utils::sessions::base_session_id(request.app_session_id)));
            // Recovery can change the record, so the generation, offset and length below must use
            // the recovered one and not the row first found.
            const auto record = TRY(recover_record_blocking(std::move(*found)));
            TRY(storage::reading::validate_read_position(record, request.generation, request.offset));
            // With 1000 bytes available, offset 900 and max_bytes 4096, this gives 100. The
            // position check above ensures that the offset does not exceed byte_length, so the
            // subtraction cannot wrap; at offset 1000 it gives 0 and the file is not opened.
            const auto length = std::min(request.max_bytes, record.byte_length - request.offset);
            const auto bytes = TRY(files_->read_exact_range(record.relative_path, request.offset, length));
            return storage::reading::build_range_result(record, request.offset, bytes);
        });
}

Task<Result<CommandOutputRangeResult>> read_command_output_range(std::shared_ptr<platform::shell::AppHandle> app,
                                                                 CommandOutputRangeRequest request) {
    // Held in the coroutine frame across the co_await, which keeps a store built just for this
    // call alive while the pool works with its this pointer.
    auto store = CommandOutputStore::from_app_handle(*app);
    if (!store) co_return Err(store.error());
    co_return co_await (*store)->read_range_owned(std::move(request));
}

// Returns no result, so trouble with the clean-up shows up only as warnings and cannot fail the
// session deletion it follows.
Task<void> remove_command_output_artifacts(std::shared_ptr<platform::shell::AppHandle> app,
                                           std::vector<std::string> relative_paths) {
    auto store = CommandOutputStore::from_app_handle(*app);
    if (!store) {
        LOG_WARN(kStoreLogTarget, "Failed to initialize command output cleanup after session deletion: {}",
                 store.error().to_string());
        co_return;
    }
    auto shared = std::move(*store);
    // A registered store may be the default-constructed kind, whose files handle is null; files()
    // must not be used before this has passed.
    if (auto backed = shared->ensure_backed(); !backed) {
        LOG_WARN(kStoreLogTarget, "Failed to initialize command output cleanup after session deletion: {}",
                 backed.error().to_string());
        co_return;
    }
    // The closure owns a share of the store and the list of paths, so it does not depend on the
    // coroutine's own variables. A path that cannot be removed does not stop the ones after it.
    co_await platform::async::spawn_blocking([shared, paths = std::move(relative_paths)] {
        for (const auto& path : paths) shared->files().remove_artifact_best_effort(path);
    });
}

namespace validation {

// Reports the first blank part in the order session, run, command, under the name a request uses
// for it. Trimming serves only the test: " a " passes and is kept with its spaces, so it names a
// different command from "a".
Result<void> validate_identity(std::string_view app_session_id, std::string_view run_id,
                               std::string_view command_id) {
    const std::pair<std::string_view, std::string_view> parts[] = {
        {"appSessionId", app_session_id}, {"runId", run_id}, {"commandId", command_id}};
    for (const auto& [name, value] : parts) {
        if (utils::text::trim(value).empty()) return Err(AppError::invalid_argument(fmt::format("{} must not be blank", name)));
    }
    return {};
}

} // namespace validation

// Copies the fields that describe the output and leaves out the owning session and the relative
// path, so neither reaches whoever receives the descriptor.
CommandOutputArtifactDescriptor descriptor_from_record(const CommandOutputRecord& record) {
    return CommandOutputArtifactDescriptor{.run_id = record.run_id,
                                           .command_id = record.command_id,
                                           .byte_length = record.byte_length,
                                           .generation = record.generation,
                                           .complete = record.complete,
                                           .source_incomplete = record.source_incomplete};
}

} // namespace tovalo::agents::codex::command_output
