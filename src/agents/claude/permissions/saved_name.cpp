/*
 * Searches a list of saved subagents for the one that asked, as the fallback when no live subagent
 * supplies a name.
 */
#include "agents/claude/permissions/saved_name.hpp"

#include "agents/claude/subagents/listing.hpp"

namespace tovalo::agents::claude::permissions {

std::optional<std::string> saved_name(const std::vector<subagents::SubagentStatus>& pairs, std::string_view agent_id) {
    for (const auto& [subagent, status] : pairs) {
        if (subagent.agent_id != agent_id) continue;
        // Only presence is tested, so an empty stored description still wins over the task.
        if (subagent.description) return subagent.description;
        if (subagent.task) return subagents::first_task_line(*subagent.task);
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace tovalo::agents::claude::permissions
