// The name a permission request shows for the subagent that asked.
#pragma once

#include "agents/claude/subagents/fleet.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::claude::permissions {

// The first subagent with this id names it: its description as stored, else
// the first non-blank line of its task, trimmed; none otherwise.
std::optional<std::string> saved_name(const std::vector<subagents::SubagentStatus>& pairs, std::string_view agent_id);

} // namespace tovalo::agents::claude::permissions
