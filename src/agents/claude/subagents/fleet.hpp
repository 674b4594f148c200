// The subagents and workflows a Claude conversation started, with the status
// each is shown with. Saved records come from the conversation's history; the
// live ones from the session's running run. All rules here are pure.
#pragma once

#include "chat/contracts/models/agent_threads.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tovalo::agents::claude::subagents {

using chat::contracts::models::AgentThreadStatus;

// How a saved subagent or workflow ended.
enum class Outcome : std::uint8_t { Completed, Failed, Stopped };

struct Subagent {
    std::string agent_id;
    std::optional<std::string> tool_use_id;  // the lead conversation's tool call that started it
    std::optional<std::string> parent_agent_id;
    std::optional<std::string> description;
    std::optional<std::string> subagent_type;
    std::optional<std::string> task;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> run_id;  // the workflow run it belongs to
    std::optional<std::string> phase;
    std::optional<std::uint64_t> tokens;
    std::uint32_t tool_calls = 0;
    std::optional<std::int64_t> started_at;     // epoch milliseconds
    std::optional<std::int64_t> last_activity;  // epoch milliseconds
    std::optional<Outcome> outcome;

    bool operator==(const Subagent&) const = default;
};

struct Workflow {
    std::string run_id;
    std::optional<std::string> tool_use_id;
    std::optional<std::string> name;
    std::optional<std::string> summary;
    std::vector<std::string> phases;
    std::optional<Outcome> outcome;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> ended_at;

    bool operator==(const Workflow&) const = default;
};

// One agent of a live workflow as its progress reports left it.
struct WorkflowAgent {
    enum class State : std::uint8_t { Started, Progress, Ended };
    State state = State::Started;
    std::optional<std::uint64_t> tokens;
    std::optional<std::uint32_t> tool_calls;
    std::optional<AgentThreadStatus> final_status;  // set once it has ended

    bool operator==(const WorkflowAgent&) const = default;
};

struct LiveWorkflow {
    std::string name;
    std::optional<std::string> description;
    AgentThreadStatus status = AgentThreadStatus::Running;
    std::map<std::string, WorkflowAgent> agents;  // by agent id

    bool operator==(const LiveWorkflow&) const = default;
};

struct LiveSubagent {
    Subagent subagent;
    AgentThreadStatus status = AgentThreadStatus::Running;

    bool operator==(const LiveSubagent&) const = default;
};

// What a starting tool call links to: a subagent (its id and description) or a workflow.
struct SubagentLinkToAgent {
    std::string agent_id;
    std::optional<std::string> description;

    bool operator==(const SubagentLinkToAgent&) const = default;
};
struct SubagentLinkToWorkflow {
    bool operator==(const SubagentLinkToWorkflow&) const = default;
};
using SubagentLink = std::variant<SubagentLinkToAgent, SubagentLinkToWorkflow>;

using SubagentStatus = std::pair<Subagent, AgentThreadStatus>;
using WorkflowStatus = std::pair<Workflow, AgentThreadStatus>;

// Built once per listing from the session's running run.
struct FleetContext {
    std::map<std::string, LiveSubagent> live_subagents;        // by agent id; claimed entries are removed
    std::map<std::string, AgentThreadStatus> ended_agents;     // agents ended inside live workflows
    std::set<std::string> running_workflow_run_ids;            // workflows running and still live
    std::map<std::string, LiveWorkflow> live_workflows;        // by tool use id
    std::optional<std::int64_t> last_run_ended_at;             // epoch milliseconds
    std::int64_t now = 0;                                      // epoch milliseconds
};

struct Fleet {
    std::vector<SubagentStatus> subagents;  // in fleet order
    std::vector<WorkflowStatus> workflows;  // in saved order
};

AgentThreadStatus status_of(Outcome outcome);

// The agents that ended inside live workflows with a final status; of two
// workflows holding one agent id, the one visited last wins.
std::map<std::string, AgentThreadStatus> ended_agents(const std::map<std::string, LiveWorkflow>& live_workflows);

// A saved subagent's status; a live entry it claims is removed from `context`.
SubagentStatus subagent_status(Subagent subagent, FleetContext& context);
// A saved workflow's status, its absent name and summary taken from its live
// workflow. `saved` are the saved subagents, whose activity tells whether a
// workflow without outcome still runs.
WorkflowStatus workflow_status(Workflow workflow, const FleetContext& context, const std::vector<Subagent>& saved);

// Stable by start time, earliest first; those without one last.
void order_fleet(std::vector<SubagentStatus>& subagents);

// The workflow statuses, then the subagent statuses, then the live subagents
// no saved one claimed, ordered.
Fleet fleet(std::vector<Subagent> saved_subagents, std::vector<Workflow> saved_workflows, FleetContext context);

// Agent id to parent agent id (none when it has no parent).
std::map<std::string, std::optional<std::string>> listed(const std::vector<SubagentStatus>& subagents);

// Starting tool-call id to what it started; a workflow link wins over a
// subagent link under the same id, and a later entry over an earlier one.
std::map<std::string, SubagentLink> links(const std::vector<SubagentStatus>& subagents,
                                          const std::vector<WorkflowStatus>& workflows);

} // namespace tovalo::agents::claude::subagents
