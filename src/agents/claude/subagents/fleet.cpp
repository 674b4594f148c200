/*
 * Merges saved subagents and workflows with the live state of a running run and gives each entry
 * one status to show. The read functions turn the host's JSON into records, and fleet combines
 * them. It settles workflows first, because their result feeds the set of running run ids that
 * subagent_status consults, then saved subagents, then the live ones left over. FleetContext is
 * the shared state of that pass and changes along the way, so the order of these steps matters.
 * parent_map and links index the finished lists.
 */
#include "agents/claude/subagents/fleet.hpp"

#include "platform/json/json.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

namespace tovalo::agents::claude::subagents {

namespace {

// Ten minutes without activity and the agent is taken for interrupted.
constexpr std::int64_t kActivityWindowMs = 599'999;

// "running" while the activity is recent and no run ended since it.
AgentThreadStatus activity_status(std::int64_t last_activity, const FleetContext& context) {
    // A run that ended at or after the last activity decides alone: activity at 1,000 and a run
    // end at 1,000 give Interrupted, however recent that is. A run end at 999 leaves the decision
    // to the idle time.
    if (context.last_run_ended_at && *context.last_run_ended_at >= last_activity) return AgentThreadStatus::Interrupted;
    // Wide arithmetic: times from the history may be anything.
    const auto idle = static_cast<__int128>(context.now) - static_cast<__int128>(last_activity);
    // Idle for 599,999 ms is still Running, 600,000 ms is Interrupted. Activity later than `now`
    // gives a negative idle time and so counts as Running.
    return idle > kActivityWindowMs ? AgentThreadStatus::Interrupted : AgentThreadStatus::Running;
}

// The names stand in the order of Outcome's enumerators; keep the two in step when adding one.
constexpr std::array<std::string_view, 3> kFleetOutcomeNames{"completed", "failed", "stopped"};

Result<Outcome> read_fleet_outcome(const nlohmann::json& value) {
    return platform::json::read_enum<Outcome>(value, kFleetOutcomeNames);
}

} // namespace

Result<Subagent> read_subagent(const nlohmann::json& value) {
    auto reader = TRY(platform::json::ObjectReader::open(value, "struct Subagent"));
    Subagent out;
    out.agent_id = TRY(reader.string("agentId"));
    out.tool_use_id = TRY(reader.optional_string("toolUseId"));
    out.parent_agent_id = TRY(reader.optional_string("parentAgentId"));
    out.description = TRY(reader.optional_string("description"));
    out.subagent_type = TRY(reader.optional_string("subagentType"));
    out.task = TRY(reader.optional_string("task"));
    out.model = TRY(reader.optional_string("model"));
    out.effort = TRY(reader.optional_string("effort"));
    out.tokens = TRY(reader.optional_u64("tokens"));
    // Absent is 0; null is refused like any other wrong type.
    if (reader.has("toolCalls")) out.tool_calls = TRY(reader.u32("toolCalls"));
    out.run_id = TRY(reader.optional_string("runId"));
    out.phase = TRY(reader.optional_string("phase"));
    out.started_at = TRY(reader.optional_i64("startedAt"));
    out.last_activity = TRY(reader.optional_i64("lastActivity"));
    out.size = TRY(reader.optional_u64("size"));
    out.outcome = TRY(reader.optional_field("outcome", read_fleet_outcome));
    return out;
}

Result<Workflow> read_workflow(const nlohmann::json& value) {
    auto reader = TRY(platform::json::ObjectReader::open(value, "struct Workflow"));
    Workflow out;
    out.run_id = TRY(reader.string("runId"));
    out.tool_use_id = TRY(reader.optional_string("toolUseId"));
    out.name = TRY(reader.optional_string("name"));
    out.summary = TRY(reader.optional_string("summary"));
    auto phases = TRY(reader.optional_field("phases", [](const nlohmann::json& v) {
        return platform::json::read_array(v, platform::json::read_string);
    }));
    if (phases) out.phases = std::move(*phases);
    out.outcome = TRY(reader.optional_field("outcome", read_fleet_outcome));
    out.started_at = TRY(reader.optional_i64("startedAt"));
    out.ended_at = TRY(reader.optional_i64("endedAt"));
    return out;
}

// Moves the strings out, so the live entry must not be read for them afterwards. Fields with no
// live counterpart, such as run_id, model and outcome, stay empty.
Subagent LiveSubagent::into_subagent() && {
    Subagent out;
    out.agent_id = std::move(agent_id);
    out.tool_use_id = std::move(tool_use_id);
    out.description = std::move(description);
    out.subagent_type = std::move(subagent_type);
    out.task = std::move(prompt);
    out.started_at = started_at;
    out.last_activity = last_activity;
    return out;
}

// No outcome maps to Running. fleet depends on this: a workflow with a recorded outcome cannot
// mark its run id as running.
AgentThreadStatus status_of(Outcome outcome) {
    switch (outcome) {
    case Outcome::Completed: return AgentThreadStatus::Completed;
    case Outcome::Failed: return AgentThreadStatus::Errored;
    case Outcome::Stopped: return AgentThreadStatus::Interrupted;
    }
    return AgentThreadStatus::Interrupted;
}

std::map<std::string, AgentThreadStatus> ended_agents(const std::map<std::string, LiveWorkflow>& live_workflows) {
    std::map<std::string, AgentThreadStatus> ended;
    for (const auto& [tool_use_id, workflow] : live_workflows) {
        for (const auto& [agent_id, agent] : workflow.agents) {
            // An agent that ended without a final status is left out, so subagent_status goes on
            // to its next rules for it.
            if (agent.state != WorkflowAgent::State::Ended || !agent.final_status) continue;
            ended.insert_or_assign(agent_id, *agent.final_status);
        }
    }
    return ended;
}

// The rules run from strongest to weakest evidence and the first match wins: live entry, recorded
// outcome, end inside a live workflow, running workflow run, recent activity. With none of these
// the agent is shown as Interrupted.
SubagentStatus subagent_status(Subagent subagent, FleetContext& context) {
    if (auto live = context.live_subagents.find(subagent.agent_id); live != context.live_subagents.end()) {
        const AgentThreadStatus status = live->second.status;
        // Claiming the entry keeps fleet from listing the agent again among the unclaimed live
        // ones. The status is copied first because erasing destroys the entry.
        context.live_subagents.erase(live);
        return {std::move(subagent), status};
    }
    if (subagent.outcome) {
        const AgentThreadStatus status = status_of(*subagent.outcome);
        return {std::move(subagent), status};
    }
    if (auto ended = context.ended_agents.find(subagent.agent_id); ended != context.ended_agents.end()) {
        return {std::move(subagent), ended->second};
    }
    if (subagent.run_id && context.running_workflow_run_ids.contains(*subagent.run_id)) {
        return {std::move(subagent), AgentThreadStatus::Running};
    }
    if (subagent.last_activity) {
        const AgentThreadStatus status = activity_status(*subagent.last_activity, context);
        return {std::move(subagent), status};
    }
    return {std::move(subagent), AgentThreadStatus::Interrupted};
}

WorkflowStatus workflow_status(Workflow workflow, const FleetContext& context, const std::vector<Subagent>& saved) {
    if (workflow.tool_use_id) {
        if (auto live = context.live_workflows.find(*workflow.tool_use_id); live != context.live_workflows.end()) {
            if (!workflow.name) workflow.name = live->second.name;
            if (!workflow.summary) workflow.summary = live->second.description;
            // A recorded outcome beats the live status, so a workflow saved as completed shows
            // Completed even while its live entry still says Running.
            const AgentThreadStatus status = workflow.outcome ? status_of(*workflow.outcome) : live->second.status;
            return {std::move(workflow), status};
        }
    }
    if (workflow.outcome) {
        const AgentThreadStatus status = status_of(*workflow.outcome);
        return {std::move(workflow), status};
    }
    // Without a live entry or an outcome, the newest activity among the workflow's own saved
    // subagents stands in for its own. Activities 100, none and 300 give 300; if no subagent has
    // one, the workflow is Interrupted.
    std::optional<std::int64_t> latest;
    for (const auto& subagent : saved) {
        if (subagent.run_id != workflow.run_id || !subagent.last_activity) continue;
        latest = std::max(latest.value_or(std::numeric_limits<std::int64_t>::min()), *subagent.last_activity);
    }
    const AgentThreadStatus status = latest ? activity_status(*latest, context) : AgentThreadStatus::Interrupted;
    return {std::move(workflow), status};
}

void order_fleet(std::vector<SubagentStatus>& subagents) {
    std::stable_sort(subagents.begin(), subagents.end(), [](const SubagentStatus& a, const SubagentStatus& b) {
        // A missing start time sorts as the largest value: starts 300, none, 100 come out as 100,
        // 300, none. Equal starts keep their order, which leaves saved subagents ahead of live
        // ones.
        constexpr auto kLast = std::numeric_limits<std::int64_t>::max();
        return a.first.started_at.value_or(kLast) < b.first.started_at.value_or(kLast);
    });
}

Fleet fleet(std::vector<Subagent> saved_subagents, std::vector<Workflow> saved_workflows, FleetContext context) {
    Fleet out;
    out.workflows.reserve(saved_workflows.size());
    for (auto& workflow : saved_workflows) {
        // This pass reads saved_subagents for their activity, so it must finish before the loop
        // below moves them away.
        out.workflows.push_back(workflow_status(std::move(workflow), context, saved_subagents));
        const auto& [listed_workflow, status] = out.workflows.back();
        // Being Running is not enough: a workflow judged so by recent activity alone has no live
        // entry, and its subagents are then judged by their own activity.
        if (status == AgentThreadStatus::Running && listed_workflow.tool_use_id &&
            context.live_workflows.contains(*listed_workflow.tool_use_id)) {
            context.running_workflow_run_ids.insert(listed_workflow.run_id);
        }
    }
    out.subagents.reserve(saved_subagents.size() + context.live_subagents.size());
    for (auto& subagent : saved_subagents) out.subagents.push_back(subagent_status(std::move(subagent), context));
    // Only entries that no saved subagent claimed are left here, so the live status is taken as it
    // stands.
    for (auto& [agent_id, live] : context.live_subagents) {
        const AgentThreadStatus status = live.status;
        out.subagents.emplace_back(std::move(live).into_subagent(), status);
    }
    order_fleet(out.subagents);
    return out;
}

std::map<std::string, std::optional<std::string>> parent_map(const std::vector<SubagentStatus>& subagents) {
    std::map<std::string, std::optional<std::string>> parents;
    for (const auto& [subagent, status] : subagents) parents.insert_or_assign(subagent.agent_id, subagent.parent_agent_id);
    return parents;
}

std::unordered_map<std::string, SubagentLink> links(const Fleet& fleet) {
    std::unordered_map<std::string, SubagentLink> out;
    for (const auto& [subagent, status] : fleet.subagents) {
        if (!subagent.tool_use_id) continue;
        out.insert_or_assign(*subagent.tool_use_id,
                             SubagentLink{SubagentLink::Subagent{subagent.agent_id, subagent.description}});
    }
    // Workflows come second so that their links overwrite subagent links under the same tool-call
    // id.
    for (const auto& [workflow, status] : fleet.workflows) {
        if (!workflow.tool_use_id) continue;
        out.insert_or_assign(*workflow.tool_use_id, SubagentLink{SubagentLink::Workflow{}});
    }
    return out;
}

} // namespace tovalo::agents::claude::subagents
