// Stands in for the command output store until it is built: every read
// answers NOT_IMPLEMENTED, and so does every write of the base class.
#pragma once

#include "agents/codex/command_output/store.hpp"

#include <string_view>

namespace tovalo::agents::codex::command_output {

inline constexpr std::string_view kCommandOutputStoreUnavailable = "The command output store is not available yet.";

class PlaceholderCommandOutputStore final : public CommandOutputStore {
public:
    platform::async::Task<Result<CommandOutputRangeResult>> read_range_owned(
        CommandOutputRangeRequest request) override;
};

} // namespace tovalo::agents::codex::command_output
