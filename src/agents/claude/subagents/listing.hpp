// A fleet as the agent-thread list shows it: one AgentThread per subagent and
// one AgentWorkflow per workflow, in fleet order.
#pragma once

#include "agents/claude/subagents/fleet.hpp"
#include "chat/contracts/models/agent_threads.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::claude::subagents {

using chat::contracts::models::AgentThread;
using chat::contracts::models::AgentWorkflow;

// Longest task shown whole, in Unicode scalar values.
inline constexpr std::size_t kListedTaskChars = 240;

struct Listed {
    std::vector<AgentThread> threads;
    std::vector<AgentWorkflow> workflows;

    bool operator==(const Listed&) const = default;
};

// The first line of `task` that is not blank, trimmed; none when all are blank.
std::optional<std::string> first_task_line(std::string_view task);

AgentThread agent_thread(const Subagent& subagent, AgentThreadStatus status,
                         const std::map<std::string, std::optional<std::string>>& parents,
                         std::string_view lead_thread_id);
AgentWorkflow agent_workflow(const Workflow& workflow, AgentThreadStatus status,
                             const std::vector<SubagentStatus>& subagents);
// Subagents without a parent hang below `lead_thread_id`.
Listed listed(const Fleet& fleet, std::string_view lead_thread_id);

} // namespace tovalo::agents::claude::subagents
