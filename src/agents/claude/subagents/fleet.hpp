// The subagents and workflows a Claude conversation started, with the status
// each is shown with. Saved records come from the conversation's history; the
// live ones from the session's running run. All rules here are pure.
#pragma once

#include "agents/claude/projection/projection.hpp"
#include "chat/contracts/models/agent_threads.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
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
    std::optional<std::uint64_t> size;          // the host's, sent back with the cached record
    std::optional<Outcome> outcome;

    bool operator==(const Subagent&) const = default;
};

// The host's records, read strictly: a missing "agentId" ("runId"), a wrong
// type, a fractional or out-of-range number or an unknown outcome is the JSON
// error naming it.
Result<Subagent> read_subagent(const nlohmann::json& value);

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

Result<Workflow> read_workflow(const nlohmann::json& value);

// One agent of a live workflow as its progress reports left it. A state
// never moves back to a lower one (started, then progress, then ended).
struct WorkflowAgent {
    enum class State : std::uint8_t { Started, Progress, Ended };
    State state = State::Started;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;  // (tokens, tool calls) while in progress
    std::optional<AgentThreadStatus> final_status;                  // completed or errored once ended

    bool operator==(const WorkflowAgent&) const = default;
};

struct LiveWorkflow {
    std::optional<std::string> tool_use_id;  // the tool use that started it
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::map<std::string, WorkflowAgent> agents;  // by agent id
    AgentThreadStatus status = AgentThreadStatus::Running;

    bool operator==(const LiveWorkflow&) const = default;
};

// A subagent of the running turn. Times are epoch milliseconds.
struct LiveSubagent {
    std::string agent_id;
    std::optional<std::string> tool_use_id{};
    std::optional<std::string> description{};
    std::optional<std::string> subagent_type{};
    std::optional<std::string> prompt{};
    AgentThreadStatus status = AgentThreadStatus::Running;
    std::int64_t started_at = 0;     // the first start; a restart keeps it
    std::int64_t last_activity = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> usage{};  // (total tokens, tool uses)

    // The saved form; neither usage nor status is carried.
    Subagent into_subagent() &&;

    bool operator==(const LiveSubagent&) const = default;
};

using SubagentLink = projection::SubagentLink;

using SubagentStatus = std::pair<Subagent, AgentThreadStatus>;
using WorkflowStatus = std::pair<Workflow, AgentThreadStatus>;

// Built once per listing from the session's running run.
struct FleetContext {
    std::map<std::string, LiveSubagent> live_subagents;        // by agent id; claimed entries are removed
    std::map<std::string, AgentThreadStatus> ended_agents;     // agents ended inside live workflows
    std::set<std::string> running_workflow_run_ids;            // workflows running and still live
    std::map<std::string, LiveWorkflow> live_workflows;        // the live workflows with a tool use id, by it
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
// no saved one claimed, ordered. The running runs of `context` are those of
// the saved workflows found running through their live workflow.
Fleet fleet(std::vector<Subagent> saved_subagents, std::vector<Workflow> saved_workflows, FleetContext context);

// Agent id to parent agent id (none when it has no parent); of two subagents
// with one id the later wins.
std::map<std::string, std::optional<std::string>> parent_map(const std::vector<SubagentStatus>& subagents);

// Starting tool-call id to what it started; a workflow link wins over a
// subagent link under the same id, and a later entry over an earlier one.
std::unordered_map<std::string, SubagentLink> links(const Fleet& fleet);

} // namespace tovalo::agents::claude::subagents
