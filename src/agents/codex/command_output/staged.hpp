// Stage files of command output that earlier runs left in the temporary
// directory, removed once at start-up.
//
// The command output store is found in the application handle's shared state;
// until it is registered there, a placeholder removes nothing and logs at
// debug level.
#pragma once

#include "error/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// A temporary stage file holding a command's output, locked while held; the
// holder's lease removes it when the last copy is dropped.
class StagedCommandOutput {
public:
    StagedCommandOutput(std::filesystem::path path, std::uint64_t byte_length, std::shared_ptr<void> lease)
        : path_(std::move(path)), byte_length_(byte_length), lease_(std::move(lease)) {}

    // Through the installed stager; until the store is built, the placeholder
    // answers that staging is not available yet.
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

// Null puts the placeholder back; answers the stager replaced.
std::shared_ptr<CommandOutputStager> install_command_output_stager(std::shared_ptr<CommandOutputStager> stager);

// Through the registered clean-up, else the placeholder.
std::size_t cleanup_abandoned_command_output_stages(const platform::shell::AppHandle& app,
                                                    const std::filesystem::path& directory);

} // namespace tovalo::agents::codex::command_output::staged
