// The command output store as the rest of the program uses it: one byte range
// of a stored command output artifact, and the writes of the live turn
// timeline (streamed appends, completion, recovered snapshots). The store
// registers itself with the application handle; until it is built, the
// placeholder answers that the store is not available yet, and opening the
// store for writing (`from_app_handle`) fails.
#pragma once

#include "chat/contracts/command_output.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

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

// One catalog row of "codex_command_outputs".
struct CommandOutputRecord {
    std::string run_id;
    std::string command_id;
    std::string app_session_id;
    std::string relative_path;
    std::uint64_t byte_length = 0;
    std::uint64_t generation = 0;
    bool complete = false;
    bool source_incomplete = false;

    bool operator==(const CommandOutputRecord&) const = default;
};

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
    virtual ~CommandOutputStore();

    // The registered store, or the error that keeps it from being used.
    static Result<std::shared_ptr<CommandOutputStore>> from_app_handle(const platform::shell::AppHandle& app);

    // Checks the request, then reads the range under the command's artifact lock.
    virtual platform::async::Task<Result<CommandOutputRangeResult>> read_range_owned(
        CommandOutputRangeRequest request) = 0;

    // The writes below answer "not available yet" until the store is built.

    // The exclusive lock of one command's artifact (`lifecycle::locks::artifact_lock`).
    virtual platform::async::Task<ArtifactLockGuard> artifact_lock(std::string run_id, std::string command_id);
    // Under the artifact lock: the catalog row, created with an empty artifact when missing.
    virtual platform::async::Task<Result<CommandOutputRecord>> record_for_write(CommandOutputIdentity identity);
    // Commits or discards a journalled pending tail and repairs the row from the artifact.
    virtual platform::async::Task<Result<CommandOutputRecord>> recover_record(CommandOutputRecord record);
    // Under the artifact lock: one streamed chunk through the pending-append
    // journal (row, recovery, journal, write, sync, commit); the committed row.
    virtual platform::async::Task<Result<CommandOutputRecord>> append(CommandOutputIdentity identity,
                                                                      std::string bytes);
    // Validates, locks, recovers, and sets complete with source-incomplete =
    // stored flag or the given one.
    virtual platform::async::Task<Result<CommandOutputRecord>> mark_complete(CommandOutputIdentity identity,
                                                                             bool source_incomplete);
    // Whether the catalog's length must be rebuilt from an authoritative source.
    virtual bool catalog_needs_authoritative_repair(const CommandOutputRecord& record);
    // Under the artifact lock: the artifact becomes exactly the staged bytes.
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
};

namespace validation {
// INVALID_ARGUMENT_ERROR "{} must not be blank" for the first blank part
// ("appSessionId", "runId", "commandId"), after trimming.
Result<void> validate_identity(std::string_view app_session_id, std::string_view run_id,
                               std::string_view command_id);
} // namespace validation

// The descriptor that command rows carry.
CommandOutputArtifactDescriptor descriptor_from_record(const CommandOutputRecord& record);

// Through the registered store, else the placeholder.
platform::async::Task<Result<CommandOutputRangeResult>> read_command_output_range(
    std::shared_ptr<platform::shell::AppHandle> app, CommandOutputRangeRequest request);

} // namespace tovalo::agents::codex::command_output
