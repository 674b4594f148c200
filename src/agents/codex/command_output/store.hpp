// The command output store: one append-only artefact file per (run, command)
// under "codex-command-outputs" of the local data folder, described by a
// catalog row, grown through a pending-append journal, recovered before every
// use, replaced by whole snapshots and read back in ranges. Built on demand
// from the application handle (the local data folder and the shared pool); a
// store registered in shared state is used instead (tests script it there).
#pragma once

#include "chat/contracts/command_output.hpp"
#include "db_utils/command_output_repository/records.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::platform::sql {
class Pool;
}

namespace tovalo::db_utils::command_output_repository {
class CommandOutputRepository;
}

namespace tovalo::platform::fs {
class FileOperations;
}
namespace tovalo::agents::codex::command_output::storage {
class ArtifactFiles;
using platform::fs::FileOperations;
} // namespace tovalo::agents::codex::command_output::storage

namespace tovalo::agents::codex::command_output {

using chat::contracts::CommandOutputRangeResult;

struct CommandOutputRangeRequest {
    std::string app_session_id;
    std::string run_id;
    std::string command_id;
    std::uint64_t generation = 0;
    std::uint64_t offset = 0;
    std::uint64_t max_bytes = 0;

    bool operator==(const CommandOutputRangeRequest&) const = default;
};

using chat::contracts::CommandOutputArtifactDescriptor;

namespace staged {
class StagedCommandOutput;
}

// Whose output: none of the three may be blank.
struct CommandOutputIdentity {
    std::string app_session_id;
    std::string run_id;
    std::string command_id;

    bool operator==(const CommandOutputIdentity&) const = default;
};

// One catalog row of "codex_command_outputs", one journal row of its pending appends.
using db_utils::command_output_repository::CommandOutputRecord;
using db_utils::command_output_repository::PendingCommandOutputAppend;

// Holds one command's artifact lock until dropped; an empty guard holds nothing.
class ArtifactLockGuard {
public:
    ArtifactLockGuard() = default;
    explicit ArtifactLockGuard(std::shared_ptr<void> held) : held_(std::move(held)) {}

private:
    std::shared_ptr<void> held_;
};

class CommandOutputStore {
public:
    // Over the local data folder and the shared pool; `files` null is the
    // system's file operations.
    CommandOutputStore(std::filesystem::path local_data_dir, std::shared_ptr<platform::sql::Pool> pool,
                       std::shared_ptr<storage::FileOperations> files = nullptr);
    virtual ~CommandOutputStore();

    // The store registered in shared state, else one built from the local
    // data folder and the registered pool (DATABASE_ERROR while the pool is
    // not there; CONFIG_ERROR "Failed to resolve command output storage
    // directory: {}" without a local data folder).
    static Result<std::shared_ptr<CommandOutputStore>> from_app_handle(const platform::shell::AppHandle& app);

    // Checks the request, then, under the command's artifact lock: the row,
    // its owner, recovery, the position, the bytes.
    virtual platform::async::Task<Result<CommandOutputRangeResult>> read_range_owned(CommandOutputRangeRequest request);

    // The exclusive lock of one command's artifact (`lifecycle::locks`); no time limit.
    virtual platform::async::Task<ArtifactLockGuard> artifact_lock(std::string run_id, std::string command_id);
    // Under the artifact lock: the catalog row, created with an empty artifact when missing.
    virtual platform::async::Task<Result<CommandOutputRecord>> record_for_write(CommandOutputIdentity identity);
    // Under the artifact lock: commits or discards a journalled pending tail
    // and cuts an unexplained one, so that the file is exactly the committed output.
    virtual platform::async::Task<Result<CommandOutputRecord>> recover_record(CommandOutputRecord record);
    // The caller validated the identity and holds the artifact lock: one
    // streamed chunk through the pending-append journal (row, recovery,
    // journal, write, sync, commit); the committed row. An empty chunk only
    // makes sure the row and its empty artifact exist.
    virtual platform::async::Task<Result<CommandOutputRecord>> append(CommandOutputIdentity identity,
                                                                      std::string bytes);
    // Validates, locks, recovers, and sets complete with source-incomplete =
    // stored flag or the given one.
    virtual platform::async::Task<Result<CommandOutputRecord>> mark_complete(CommandOutputIdentity identity,
                                                                             bool source_incomplete);
    // Whether the catalog's length must be rebuilt from an authoritative
    // source: the artifact is missing with a length above 0, or shorter than
    // the catalog. A file that cannot be inspected answers false, so that the
    // recovery that follows reports its error.
    virtual bool catalog_needs_authoritative_repair(const CommandOutputRecord& record);
    // Under the artifact lock: the artifact becomes exactly the staged bytes.
    // Unchanged content only merges the flags (complete: stored OR given;
    // source-incomplete: the given one); changed content goes to a new durable
    // file that one compare-and-swap publishes with generation + 1. A catalog
    // that claims more than its file holds is repaired from the snapshot.
    virtual platform::async::Task<Result<CommandOutputRecord>> replace_snapshot_from_path_locked(
        CommandOutputRecord record, std::shared_ptr<const staged::StagedCommandOutput> staged, bool complete,
        bool source_incomplete);
    // Validates and locks itself; repairs from the snapshot first when the
    // catalog needs it; else keeps the stream when it covers the output, or
    // the longer of the two, marked source-incomplete.
    virtual platform::async::Task<Result<CommandOutputRecord>> settle_truncated_snapshot_from_path(
        CommandOutputIdentity identity, std::shared_ptr<const staged::StagedCommandOutput> staged, bool complete,
        bool stream_covers_output);
    // Extends the stored bytes in place with the snapshot; CONFLICT when they
    // are not a prefix of it or the row cannot grow.
    virtual platform::async::Task<Result<CommandOutputRecord>> materialize_snapshot(CommandOutputIdentity identity,
                                                                                   std::string snapshot,
                                                                                   bool complete,
                                                                                   bool source_incomplete);

    // At start-up: recovers every journalled append, then removes the managed
    // files of the output folder that no catalog row names and that are at
    // least an hour old; the number removed.
    virtual platform::async::Task<Result<std::size_t>> sweep_orphaned_artifacts();
    // Each journal row in turn (created_at, run id, command id), under its
    // command's artifact lock; the number recovered. Rows that fail are
    // logged and skipped; a failed catalog read ends the pass.
    virtual platform::async::Task<Result<std::size_t>> recover_all_pending_appends();

    // The blocking bodies of the operations above, run on the blocking pool
    // by them (and directly by tests); the caller holds the artifact lock.
    Result<CommandOutputRecord> record_for_write_blocking(const CommandOutputIdentity& identity) const;
    Result<CommandOutputRecord> recover_record_blocking(CommandOutputRecord record) const;
    // Journal, write and commit of a non-empty chunk onto a recovered record.
    Result<CommandOutputRecord> append_record_bytes_blocking(const CommandOutputRecord& record,
                                                             std::string_view bytes) const;
    Result<CommandOutputRecord> replace_snapshot_from_path_locked_blocking(CommandOutputRecord record,
                                                                           const std::filesystem::path& source_path,
                                                                           bool complete, bool source_incomplete);
    Result<CommandOutputRecord> settle_truncated_snapshot_blocking(const CommandOutputIdentity& identity,
                                                                   const std::filesystem::path& source_path,
                                                                   bool complete, bool stream_covers_output);
    Result<CommandOutputRecord> materialize_snapshot_blocking(const CommandOutputIdentity& identity,
                                                              std::string_view snapshot, bool complete,
                                                              bool source_incomplete) const;
    // The flags of an unchanged output: complete stored OR given,
    // source-incomplete as given; nothing is written when neither changes.
    Result<CommandOutputRecord> finish_identical_replacement_blocking(const CommandOutputRecord& current,
                                                                      bool complete, bool source_incomplete) const;

    // INTERNAL_ERROR for a store built without storage (a scripted one).
    Result<void> ensure_backed() const;
    const storage::ArtifactFiles& files() const { return *files_; }
    const db_utils::command_output_repository::CommandOutputRepository& repository() const { return *repository_; }

protected:
    // For stores that script every operation they are asked for; the real
    // operations of such a store answer INTERNAL_ERROR.
    CommandOutputStore();

private:
    std::shared_ptr<platform::sql::Pool> pool_;
    std::shared_ptr<storage::ArtifactFiles> files_;
    std::shared_ptr<db_utils::command_output_repository::CommandOutputRepository> repository_;
};

namespace validation {
// INVALID_ARGUMENT_ERROR "{} must not be blank" for the first blank part
// ("appSessionId", "runId", "commandId"), after trimming.
Result<void> validate_identity(std::string_view app_session_id, std::string_view run_id,
                               std::string_view command_id);
} // namespace validation

// The descriptor that command rows carry.
CommandOutputArtifactDescriptor descriptor_from_record(const CommandOutputRecord& record);

// The store of `from_app_handle` (its failure is the answer), then its range read.
platform::async::Task<Result<CommandOutputRangeResult>> read_command_output_range(
    std::shared_ptr<platform::shell::AppHandle> app, CommandOutputRangeRequest request);

// At start-up: the store of `from_app_handle` (its failure is the answer),
// then its recovery pass and orphan sweep; the number of files removed.
platform::async::Task<Result<std::size_t>> sweep_orphaned_command_output_artifacts(
    std::shared_ptr<platform::shell::AppHandle> app);

// After a session deletion committed: removes the artefacts of the paths that
// `delete_for_session_in_transaction` returned, in that order, best effort.
platform::async::Task<void> remove_command_output_artifacts(std::shared_ptr<platform::shell::AppHandle> app,
                                                            std::vector<std::string> relative_paths);

} // namespace tovalo::agents::codex::command_output
