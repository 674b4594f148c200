// Stands in for the command output store's stage clean-up and staging until
// that store is built: removes nothing, stages nothing.
#pragma once

#include "agents/codex/command_output/staged.hpp"

#include <string_view>

namespace tovalo::agents::codex::command_output::staged {

class PlaceholderCommandOutputStageCleanup final : public CommandOutputStageCleanup {
public:
    std::size_t cleanup_abandoned_command_output_stages(const std::filesystem::path& directory) override;
};

inline constexpr std::string_view kCommandOutputStagingUnavailable = "Command output staging is not available yet.";

class PlaceholderCommandOutputStager final : public CommandOutputStager {
public:
    Result<StagedCommandOutput> stage(std::string_view bytes) override;
};

} // namespace tovalo::agents::codex::command_output::staged
