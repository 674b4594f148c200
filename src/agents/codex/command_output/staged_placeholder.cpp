/*
 * Implements both staging interfaces without touching a file: the clean-up logs the directory at
 * debug level and answers 0, while staging ignores its bytes and fails with a not-implemented
 * error that callers must handle.
 */
#include "agents/codex/command_output/staged_placeholder.hpp"

#include "platform/log/log.hpp"

namespace tovalo::agents::codex::command_output::staged {

std::size_t PlaceholderCommandOutputStageCleanup::cleanup_abandoned_command_output_stages(
    const std::filesystem::path& directory) {
    LOG_DEBUG("app::agents::codex::command_output::staged",
              "Command output stage clean-up is not available yet; nothing removed in {}", directory.string());
    return 0;
}

Result<StagedCommandOutput> PlaceholderCommandOutputStager::stage(std::string_view) {
    return Err(AppError::not_implemented(std::string(kCommandOutputStagingUnavailable)));
}

} // namespace tovalo::agents::codex::command_output::staged
