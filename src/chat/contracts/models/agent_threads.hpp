// The agents a session's agent started (Codex child threads, Claude subagents)
// and Claude's workflows, as the interface lists them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::contracts::models {

enum class AgentThreadStatus : std::uint8_t { PendingInit, Running, Interrupted, Completed, Errored, Shutdown, NotFound };
inline constexpr std::array<std::string_view, 7> kAgentThreadStatusNames{
    "pending-init", "running", "interrupted", "completed", "errored", "shutdown", "not-found"};

enum class AgentThreadAttention : std::uint8_t { Approval, Input };
inline constexpr std::array<std::string_view, 2> kAgentThreadAttentionNames{"approval", "input"};

std::string_view wire_name(AgentThreadStatus status);
std::string_view wire_name(AgentThreadAttention attention);

struct AgentThreadUsage {
    std::optional<std::uint64_t> tokens;
    std::uint32_t tool_calls = 0;

    bool operator==(const AgentThreadUsage&) const = default;
};

struct AgentThread {
    std::string thread_id;
    std::string parent_thread_id;  // the session's own thread for a first-level child
    std::uint64_t depth = 1;       // levels below the session's own thread
    std::string title;
    std::optional<std::string> task;
    std::optional<std::string> agent_nickname;
    std::optional<std::string> agent_role;
    std::optional<std::string> agent_path;
    std::optional<std::string> model;
    std::optional<std::string> reasoning;
    std::optional<std::string> branch;
    std::optional<std::string> cwd;
    std::optional<std::string> workflow_id;
    std::optional<std::string> phase;
    std::optional<AgentThreadUsage> usage;
    AgentThreadStatus status = AgentThreadStatus::Running;
    std::optional<AgentThreadAttention> attention;
    std::optional<bool> can_steer;
    std::optional<std::int64_t> started_at;  // epoch milliseconds
    std::int64_t last_activity = 0;          // epoch milliseconds

    bool operator==(const AgentThread&) const = default;
};

struct AgentWorkflow {
    std::string workflow_id;
    std::string name;
    std::optional<std::string> summary;
    std::vector<std::string> phases;  // left out when empty
    AgentThreadStatus status = AgentThreadStatus::Running;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> ended_at;

    bool operator==(const AgentWorkflow&) const = default;
};

struct AgentThreadListResult {
    std::string app_session_id;
    std::vector<AgentThread> threads;
    std::vector<AgentWorkflow> workflows;  // left out when empty

    bool operator==(const AgentThreadListResult&) const = default;
};

// Compact text in declared key order, and a JSON value (keys sorted); absent
// optional members are left out of both.
std::string to_json_text(AgentThreadStatus status);
nlohmann::json to_json_value(AgentThreadStatus status);
std::string to_json_text(AgentThreadAttention attention);
nlohmann::json to_json_value(AgentThreadAttention attention);
std::string to_json_text(const AgentThreadUsage& usage);
nlohmann::json to_json_value(const AgentThreadUsage& usage);
std::string to_json_text(const AgentThread& thread);
nlohmann::json to_json_value(const AgentThread& thread);
std::string to_json_text(const AgentWorkflow& workflow);
nlohmann::json to_json_value(const AgentWorkflow& workflow);
std::string to_json_text(const AgentThreadListResult& result);
nlohmann::json to_json_value(const AgentThreadListResult& result);
// The command's answer: one result per requested session.
std::string to_json_text(const std::vector<AgentThreadListResult>& results);
nlohmann::json to_json_value(const std::vector<AgentThreadListResult>& results);

} // namespace tovalo::chat::contracts::models
