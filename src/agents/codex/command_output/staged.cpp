#include "agents/codex/command_output/staged.hpp"

#include "agents/codex/command_output/staged_placeholder.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/seams/process_slot.hpp"

namespace tovalo::agents::codex::command_output::staged {

CommandOutputStageCleanup::~CommandOutputStageCleanup() = default;
CommandOutputStager::~CommandOutputStager() = default;

namespace {

utils::seams::ProcessSlot<CommandOutputStager, PlaceholderCommandOutputStager>& command_output_stager_slot() {
    static utils::seams::ProcessSlot<CommandOutputStager, PlaceholderCommandOutputStager> slot;
    return slot;
}

} // namespace

std::shared_ptr<CommandOutputStager> install_command_output_stager(std::shared_ptr<CommandOutputStager> stager) {
    return command_output_stager_slot().install(std::move(stager));
}

Result<StagedCommandOutput> StagedCommandOutput::from_bytes(std::string_view bytes) {
    return command_output_stager_slot().current()->stage(bytes);
}

std::size_t cleanup_abandoned_command_output_stages(const platform::shell::AppHandle& app,
                                                    const std::filesystem::path& directory) {
    if (auto cleanup = app.try_state<CommandOutputStageCleanup>()) {
        return cleanup->cleanup_abandoned_command_output_stages(directory);
    }
    PlaceholderCommandOutputStageCleanup placeholder;
    return placeholder.cleanup_abandoned_command_output_stages(directory);
}

} // namespace tovalo::agents::codex::command_output::staged
