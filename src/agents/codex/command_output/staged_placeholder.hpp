// Stands in for the command output store's stage clean-up until that store is
// built: removes nothing.
#pragma once

#include "agents/codex/command_output/staged.hpp"

namespace tovalo::agents::codex::command_output::staged {

class PlaceholderCommandOutputStageCleanup final : public CommandOutputStageCleanup {
public:
    std::size_t cleanup_abandoned_command_output_stages(const std::filesystem::path& directory) override;
};

} // namespace tovalo::agents::codex::command_output::staged
