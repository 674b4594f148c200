/*
 * Describes the timeline row of a running tool call and sends worker progress to it. The row is
 * built once from the call's routing, in a Claude or a Codex form, and each publish then combines
 * that fixed description with the latest progress. The Claude form hands the progress to the run
 * under the call id; the Codex form rebuilds timeline entries and emits them as live activity.
 */
#include "services/agent_tools/worker_core/tool_row.hpp"

#include "agents/claude/run/registry.hpp"
#include "agents/codex/history/timeline/items/thread_items/live/live_projection.hpp"
#include "agents/dispatch/runs.hpp"
#include "chat/contracts/timeline_tool.hpp"
#include "chat/send/live/live_events/emission.hpp"
#include "platform/log/log.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"

#include <chrono>

namespace tovalo::services::agent_tools::worker_core::tool_row {

using nlohmann::json;
using platform::async::Task;

namespace {

constexpr std::string_view kTarget = "tovalo::services::agent_tools::worker_core::tool_row";

// Gives null when `params` is not an object or lacks the member, so the item built from it always
// has the same members.
json request_member(const json& params, const char* name) {
    auto found = params.is_object() ? params.find(name) : params.end();
    return params.is_object() && found != params.end() ? *found : json();
}

// A clock set before 1970 gives 0 instead of a negative time.
std::int64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

} // namespace

// Starts from the stored item and start time on each call, so a publish carries only the progress
// passed to it and nothing from earlier ones. Entries without a tool activity are returned
// unchanged.
std::vector<chat::contracts::ChatTimelineEntry> CodexToolRow::entries(
    const chat::contracts::ChatExplainerVideo& progress) const {
    auto entries = agents::codex::history::timeline::items::thread_items::live::timeline_entries_from_app_server_live_item(
        "", started_at_ms, item, false);
    for (auto& entry : entries) {
        if (entry.activity && entry.activity->tool) entry.activity->tool->explainer_video = progress;
    }
    return entries;
}

// A Claude row needs only the call id. A Codex row also needs the request and its turn; an absent
// turn gives the same text as an absent request.
Task<std::expected<ToolRow, std::string>> ToolRow::for_tool_call(bool claude_session, const route::AppToolRouting& routing,
                                                                 const route::AppToolRoute& route) {
    if (claude_session) {
        auto call_id = routing.call_id();
        if (!call_id) co_return std::unexpected(std::move(call_id).error());
        co_return ToolRow{ClaudeToolRow{std::move(*call_id)}};
    }
    const json* request = routing.codex_request();
    if (!request) co_return std::unexpected(std::string(kNoCodexRequest));
    auto turn = routing.codex_turn();
    if (!turn) co_return std::unexpected(std::move(turn).error());
    if (!*turn) co_return std::unexpected(std::string(kNoCodexRequest));
    std::optional<std::string> thread_id = (*turn)->first;
    if (route.active_run_id) {
        auto active = agents::dispatch::runs::agent_turn_thread_id(route.session_id, *route.active_run_id);
        // The thread id is kept only when the call comes from a thread other than the one of the
        // run's own turn. With the run on "t1", a call from "t1" has none and a call from "t2"
        // keeps "t2"; it is also kept when the run's thread is not known.
        if (active && *active == *thread_id) thread_id.reset();
    } else {
        // Without an active run there is no thread to compare with, and publish sends nothing.
        thread_id.reset();
    }
    auto call_id = routing.call_id();
    if (!call_id) co_return std::unexpected(std::move(call_id).error());
    json item = {{"type", "dynamicToolCall"},
                 {"id", *call_id},
                 {"namespace", request_member(*request, "namespace")},
                 {"tool", request_member(*request, "tool")},
                 {"arguments", request_member(*request, "arguments")},
                 {"status", "inProgress"}};
    // The time is taken once, here, so every later update of the row shows the same start.
    co_return ToolRow{CodexToolRow{std::move(thread_id), std::move(item), wall_clock_ms()}};
}

// Reports no failure to its caller: without an active run it does nothing, and a missing app
// handle is only logged, so showing progress cannot end the worker.
Task<void> ToolRow::publish(const route::AppToolRoute& route, const chat::contracts::ChatExplainerVideo& progress) const {
    if (!route.active_run_id) co_return;
    if (const auto* claude = std::get_if<ClaudeToolRow>(&form)) {
        co_await agents::claude::run::publish_worker_progress(route.session_id, *route.active_run_id, claude->call_id,
                                                              chat::contracts::to_json_value(progress));
        co_return;
    }
    // Whatever is not Claude is taken as Codex; std::get would throw for another form, so a new
    // one needs its own branch before this line.
    const auto& codex = std::get<CodexToolRow>(form);
    auto app = required_app_handle();
    if (!app) {
        LOG_WARN(kTarget, "Could not show the progress of a worker: {}", app.error().to_string());
        co_return;
    }
    co_await chat::send::live::live_events::emission::emit_live_activity_entries(
        *app, route.session_id, *route.active_run_id, codex.thread_id, std::nullopt, route.project_directory,
        codex.entries(progress));
}

} // namespace tovalo::services::agent_tools::worker_core::tool_row
