// Stage files of historical command output: a snapshot held only in memory is
// written to a private temporary file so that the snapshot entry points of
// the store can read it as a source file. While a stage lives its file is held
// under an exclusive advisory lock, which tells the stages of a living process
// from those a dead one left behind; two clean-up passes remove the latter.
//
// Stages live in the program's per-user private temp folder
// (`platform::fs::app_temp_dir`), as every temporary path of the program does,
// so that no other user can plant, read or lock them.
#pragma once

#include "error/app_error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::command_output::staged {

class CommandOutputStageCleanup {
public:
    virtual ~CommandOutputStageCleanup();

    // Removes the stage files directly in `directory` and answers how many it
    // removed; an unreadable directory is 0, never an error.
    virtual std::size_t cleanup_abandoned_command_output_stages(const std::filesystem::path& directory) = 0;
};

// The start-up pass: every stage file in the folder whose lock it can take.
class SystemCommandOutputStageCleanup final : public CommandOutputStageCleanup {
public:
    std::size_t cleanup_abandoned_command_output_stages(const std::filesystem::path& directory) override;
};

// A temporary stage file holding a command's output, locked while held; the
// holder's lease closes (unlocks) and deletes it when the last copy is dropped.
class StagedCommandOutput {
public:
    StagedCommandOutput(std::filesystem::path path, std::uint64_t byte_length, std::shared_ptr<void> lease)
        : path_(std::move(path)), byte_length_(byte_length), lease_(std::move(lease)) {}

    // Through the installed stager (the program's: `SystemCommandOutputStager`).
    // Failures are STORAGE_ERROR.
    static Result<StagedCommandOutput> from_bytes(std::string_view bytes);

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t byte_length() const { return byte_length_; }

private:
    std::filesystem::path path_;
    std::uint64_t byte_length_ = 0;
    std::shared_ptr<void> lease_;
};

// What `StagedCommandOutput::from_bytes` calls: process-wide, since staging
// needs no application handle.
class CommandOutputStager {
public:
    virtual ~CommandOutputStager();
    virtual Result<StagedCommandOutput> stage(std::string_view bytes) = 0;
};

// The program's stager: the once-per-process clean-up of other processes'
// abandoned stages, then a new stage in the per-user temp folder.
class SystemCommandOutputStager final : public CommandOutputStager {
public:
    Result<StagedCommandOutput> stage(std::string_view bytes) override;
};

// Null puts the program's stager back; answers the stager replaced.
std::shared_ptr<CommandOutputStager> install_command_output_stager(std::shared_ptr<CommandOutputStager> stager);

// Through the clean-up registered in shared state (the program registers
// `SystemCommandOutputStageCleanup`; tests script theirs), else the system one.
std::size_t cleanup_abandoned_command_output_stages(const platform::shell::AppHandle& app,
                                                    const std::filesystem::path& directory);

// A new locked stage of exactly `bytes` in `directory`: created exclusively,
// 0600. STORAGE_ERROR "Failed to create command output stage '{}': {}",
// "Failed to lock command output stage '{}': {}" (the empty file stays for a
// later pass) or "Failed to stage historical command output bytes: {}".
Result<StagedCommandOutput> stage_bytes_in(const std::filesystem::path& directory, std::string_view bytes);

namespace cleanup {

inline constexpr std::string_view kStageFilePrefix = "tovalo-command-output-stage-";

// Valid UTF-8 and beginning with the prefix.
bool is_stage_file_name(std::string_view file_name);

// The first pass: each entry whose name passes `name_test` and that is a
// regular file of the current user is opened (never followed, never created),
// locked without waiting, closed and deleted; the count of deletions. Every
// failure only skips the entry.
std::size_t cleanup_stage_files_in(const std::filesystem::path& directory,
                                   const std::function<bool(std::string_view)>& name_test);

// The second pass: the same, for stage files not named with `pid`; nothing counted.
void cleanup_stages_from_other_processes_in(const std::filesystem::path& directory, pid_t pid);

// Runs the second pass the first time only; concurrent first callers wait for it.
class StageCleanupOnce {
public:
    void run(const std::filesystem::path& directory, pid_t pid);

private:
    std::once_flag once_;
};

} // namespace cleanup

} // namespace tovalo::agents::codex::command_output::staged
