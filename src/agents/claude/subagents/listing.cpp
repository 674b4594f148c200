/*
 * Turns a fleet's subagents and workflows into the records the thread list displays, filling gaps
 * with fallbacks. listed builds one parent map for the whole fleet and hands it to agent_thread,
 * which derives each depth from it; agent_workflow gets all subagents so that it can date a
 * workflow by its members. The functions share no state and leave their inputs unchanged.
 */
#include "agents/claude/subagents/listing.hpp"

#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovalo::agents::claude::subagents {

namespace {

// Levels below the lead thread; a cycle of parents stops once the walk is
// longer than the map.
std::uint64_t listed_depth(const std::string& agent_id, const std::map<std::string, std::optional<std::string>>& parents) {
    // Without a known parent the depth is 1. If a has parent b and b has none, a gets 2. If a and
    // b name each other, the walk stops at 3, the first depth above the map's size of 2.
    std::uint64_t depth = 1;
    std::string current = agent_id;
    while (true) {
        const auto found = parents.find(current);
        if (found == parents.end() || !found->second) break;
        current = *found->second;
        depth += 1;
        if (depth > parents.size()) break;
    }
    return depth;
}

std::string listed_task(std::string_view task) {
    const std::string_view trimmed = utils::text::trim(task);
    // The limit applies after trimming. A longer task keeps its first 240 characters, loses any
    // blanks at the cut and gains the ellipsis, so the result can be 241 characters long.
    if (utils::text::char_count(trimmed) <= kListedTaskChars) return std::string(trimmed);
    return fmt::format("{}…", utils::text::trim_end(utils::text::first_chars(trimmed, kListedTaskChars)));
}

} // namespace

std::optional<std::string> first_task_line(std::string_view task) {
    std::size_t start = 0;
    while (start <= task.size()) {
        // The last line has no newline, so the failed search is capped at the text's size; `start`
        // then moves past the size and ends the loop. For "\n  Fix\n" the first pass sees an empty
        // line and the second, from 1 to 6, gives "Fix".
        const std::size_t end = std::min(task.find('\n', start), task.size());
        const std::string_view line = utils::text::trim(task.substr(start, end - start));
        if (!line.empty()) return std::string(line);
        start = end + 1;
    }
    return std::nullopt;
}

AgentThread agent_thread(const Subagent& subagent, AgentThreadStatus status,
                         const std::map<std::string, std::optional<std::string>>& parents,
                         std::string_view lead_thread_id) {
    AgentThread thread;
    thread.thread_id = subagent.agent_id;
    // The parent id is passed on even when the fleet holds no subagent with that id.
    thread.parent_thread_id = subagent.parent_agent_id.value_or(std::string(lead_thread_id));
    thread.depth = listed_depth(subagent.agent_id, parents);
    // The description wins over the task's first non-blank line; the fixed word is used when
    // neither gives a title.
    if (subagent.description) {
        thread.title = *subagent.description;
    } else {
        thread.title = (subagent.task ? first_task_line(*subagent.task) : std::nullopt).value_or("Subagent");
    }
    if (subagent.task) thread.task = listed_task(*subagent.task);
    thread.agent_nickname = subagent.description;
    // These two types leave the role unset.
    if (subagent.subagent_type && *subagent.subagent_type != "workflow-subagent" &&
        *subagent.subagent_type != "general-purpose") {
        thread.agent_role = subagent.subagent_type;
    }
    thread.model = subagent.model;
    thread.reasoning = subagent.effort;
    thread.workflow_id = subagent.run_id;
    thread.phase = subagent.phase;
    if (subagent.tokens || subagent.tool_calls > 0) {
        thread.usage = chat::contracts::models::AgentThreadUsage{subagent.tokens, subagent.tool_calls};
    }
    thread.status = status;
    thread.can_steer = false;
    thread.started_at = subagent.started_at;
    // Falls back to the start time, and to 0 when neither time is known.
    thread.last_activity = subagent.last_activity.value_or(subagent.started_at.value_or(0));
    return thread;
}

AgentWorkflow agent_workflow(const Workflow& workflow, AgentThreadStatus status,
                             const std::vector<SubagentStatus>& subagents) {
    AgentWorkflow out;
    out.workflow_id = workflow.run_id;
    out.name = workflow.name.value_or("Workflow");
    out.summary = workflow.summary;
    out.phases = workflow.phases;
    out.status = status;
    out.started_at = workflow.started_at;
    if (!out.started_at) {
        for (const auto& [subagent, subagent_status] : subagents) {
            if (subagent.run_id != workflow.run_id || !subagent.started_at) continue;
            // The earliest start among the workflow's own subagents is taken: 500 followed by 300
            // gives 300. It stays unset when none of them has a start time.
            out.started_at = std::min(out.started_at.value_or(*subagent.started_at), *subagent.started_at);
        }
    }
    out.ended_at = workflow.ended_at;
    return out;
}

Listed listed(const Fleet& fleet, std::string_view lead_thread_id) {
    // Built before the loop because a parent may stand after its child in fleet order.
    const auto parents = parent_map(fleet.subagents);
    Listed out;
    out.threads.reserve(fleet.subagents.size());
    for (const auto& [subagent, status] : fleet.subagents) {
        out.threads.push_back(agent_thread(subagent, status, parents, lead_thread_id));
    }
    out.workflows.reserve(fleet.workflows.size());
    for (const auto& [workflow, status] : fleet.workflows) {
        out.workflows.push_back(agent_workflow(workflow, status, fleet.subagents));
    }
    return out;
}

} // namespace tovalo::agents::claude::subagents
