// Stage files of command output that earlier runs left in the temporary
// directory, removed once at start-up.
//
// The command output store is found in the application handle's shared state;
// until it is registered there, a placeholder removes nothing and logs at
// debug level.
#pragma once

#include <cstddef>
#include <filesystem>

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

// Through the registered clean-up, else the placeholder.
std::size_t cleanup_abandoned_command_output_stages(const platform::shell::AppHandle& app,
                                                    const std::filesystem::path& directory);

} // namespace tovalo::agents::codex::command_output::staged
