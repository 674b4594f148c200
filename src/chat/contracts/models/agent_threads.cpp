/*
 * Writes agent threads, workflows and per-session listings as JSON. A listing is built from the
 * outside in: the result builder calls the thread and workflow builders, which call those for
 * status, usage and attention. The JSON type J is passed down through each nested call, so the
 * whole tree shares one key order behaviour.
 */
#include "chat/contracts/models/agent_threads.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

namespace tovalo::chat::contracts::models {

namespace {

using writer::put_optional;

template <class J>
J build(AgentThreadStatus status) {
    return J(wire_name(status));
}

template <class J>
J build(AgentThreadAttention attention) {
    return J(wire_name(attention));
}

template <class J>
J build(const AgentThreadUsage& usage) {
    J out = J::object();
    // A missing token count leaves its key out, while a tool call count of 0 is still written, so
    // "not reported" and "none" stay distinct.
    put_optional(out, "tokens", usage.tokens);
    out["toolCalls"] = usage.tool_calls;
    return out;
}

template <class J>
J build(const AgentThread& t) {
    J out = J::object();
    out["threadId"] = t.thread_id;
    out["parentThreadId"] = t.parent_thread_id;
    out["depth"] = t.depth;
    out["title"] = t.title;
    put_optional(out, "task", t.task);
    put_optional(out, "agentNickname", t.agent_nickname);
    put_optional(out, "agentRole", t.agent_role);
    put_optional(out, "agentPath", t.agent_path);
    put_optional(out, "model", t.model);
    put_optional(out, "reasoning", t.reasoning);
    put_optional(out, "branch", t.branch);
    put_optional(out, "cwd", t.cwd);
    put_optional(out, "workflowId", t.workflow_id);
    put_optional(out, "phase", t.phase);
    if (t.usage) out["usage"] = build<J>(*t.usage);
    out["status"] = build<J>(t.status);
    if (t.attention) out["attention"] = build<J>(*t.attention);
    put_optional(out, "canSteer", t.can_steer);
    put_optional(out, "startedAt", t.started_at);
    out["lastActivity"] = t.last_activity;
    return out;
}

template <class J>
J build(const AgentWorkflow& w) {
    J out = J::object();
    out["workflowId"] = w.workflow_id;
    out["name"] = w.name;
    put_optional(out, "summary", w.summary);
    if (!w.phases.empty()) out["phases"] = w.phases;
    out["status"] = build<J>(w.status);
    put_optional(out, "startedAt", w.started_at);
    put_optional(out, "endedAt", w.ended_at);
    return out;
}

template <class J>
J build(const AgentThreadListResult& r) {
    J out = J::object();
    out["appSessionId"] = r.app_session_id;
    J threads = J::array();
    for (const auto& thread : r.threads) threads.push_back(build<J>(thread));
    out["threads"] = std::move(threads);
    // An empty thread list is still written as [], but "workflows" appears only when there is at
    // least one, so a consumer has to accept its absence.
    if (!r.workflows.empty()) {
        J workflows = J::array();
        for (const auto& workflow : r.workflows) workflows.push_back(build<J>(workflow));
        out["workflows"] = std::move(workflows);
    }
    return out;
}

template <class J>
J build(const std::vector<AgentThreadListResult>& results) {
    // Starting from an explicit array makes an empty input come out as [] and not as null.
    J out = J::array();
    for (const auto& result : results) out.push_back(build<J>(result));
    return out;
}

} // namespace

// The enumerator's number is the index, so the name table must keep the enumerators' order:
// PendingInit is 0 and gives "pending-init", NotFound is 6 and gives "not-found".
std::string_view wire_name(AgentThreadStatus status) { return kAgentThreadStatusNames[static_cast<std::size_t>(status)]; }
std::string_view wire_name(AgentThreadAttention attention) {
    return kAgentThreadAttentionNames[static_cast<std::size_t>(attention)];
}

TOVALO_CHAT_ENUM_WRITERS(AgentThreadStatus)
TOVALO_CHAT_ENUM_WRITERS(AgentThreadAttention)
TOVALO_CHAT_RECORD_WRITERS(AgentThreadUsage)
TOVALO_CHAT_RECORD_WRITERS(AgentThread)
TOVALO_CHAT_RECORD_WRITERS(AgentWorkflow)
TOVALO_CHAT_RECORD_WRITERS(AgentThreadListResult)
TOVALO_CHAT_RECORD_WRITERS(std::vector<AgentThreadListResult>)

} // namespace tovalo::chat::contracts::models
