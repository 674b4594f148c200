#include "agents/codex/command_output/staged.hpp"

#include "agents/codex/command_output/staged_placeholder.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::agents::codex::command_output::staged {

CommandOutputStageCleanup::~CommandOutputStageCleanup() = default;

std::size_t cleanup_abandoned_command_output_stages(const platform::shell::AppHandle& app,
                                                    const std::filesystem::path& directory) {
    if (auto cleanup = app.try_state<CommandOutputStageCleanup>()) {
        return cleanup->cleanup_abandoned_command_output_stages(directory);
    }
    PlaceholderCommandOutputStageCleanup placeholder;
    return placeholder.cleanup_abandoned_command_output_stages(directory);
}

} // namespace tovalo::agents::codex::command_output::staged
