// The live row of the agent's tool call that runs a private worker: a Codex
// call is shown as a synthetic "dynamicToolCall" item projected like a live
// Codex item; a Claude call's progress goes to the running Claude run, which
// shows it on the call's tool block. Every publish sends the whole picture.
#pragma once

#include "chat/contracts/timeline_entry.hpp"
#include "chat/contracts/tool.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/agent_tools/route/routing.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovalo::services::agent_tools::worker_core::tool_row {

inline constexpr std::string_view kNoCodexRequest = "A Codex worker call needs its Codex tool request.";

struct CodexToolRow {
    // Kept only for a call made by a child thread of the active turn.
    std::optional<std::string> thread_id;
    nlohmann::json item;
    std::int64_t started_at_ms = 0;

    // The projected item, its tool showing `progress`.
    std::vector<chat::contracts::ChatTimelineEntry> entries(const chat::contracts::ChatExplainerVideo& progress) const;
};

struct ClaudeToolRow {
    std::string call_id;
};

struct ToolRow {
    std::variant<CodexToolRow, ClaudeToolRow> form;

    static platform::async::Task<std::expected<ToolRow, std::string>> for_tool_call(bool claude_session,
                                                                                    const route::AppToolRouting& routing,
                                                                                    const route::AppToolRoute& route);
    // Nothing that goes wrong here reaches the worker; a route without run shows nothing.
    platform::async::Task<void> publish(const route::AppToolRoute& route,
                                        const chat::contracts::ChatExplainerVideo& progress) const;
};

} // namespace tovalo::services::agent_tools::worker_core::tool_row
