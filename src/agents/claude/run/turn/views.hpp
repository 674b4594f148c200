// The live subagent views of a running Claude turn: each agent message goes
// to the subagent it belongs to, or to the turn's own projection; a task
// message links the tool call that started a subagent in every view that
// shows it; a finished subagent's view is settled against its saved rows in a
// detached task; the views still open when the turn ends are closed with one
// run event each.
#pragma once

#include "agents/claude/runtime/process.hpp"
#include "agents/claude/subagents/live.hpp"
#include "chat/send/request.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace tovalo::agents::claude::run::turn {
class Turn;
}

namespace tovalo::agents::claude::run::turn::views {

inline constexpr std::string_view kViewsLogTarget = "app::agents::claude::run::turn::views";

// The reaction to one agent message (not the turn's result, not the idle
// notice); ends with the lead-message read the message may start. Returns
// the first publish failure.
platform::async::Task<Result<void>> observe(Turn& turn, const nlohmann::json& message);

// Replaces the ended subagent's live rows with its saved ones and emits a
// "completed" run event for its view, in a detached task; the event goes out
// even when the settling failed.
void settle_subagent_view(const chat::send::ChatSendRequest& request, std::string agent_id,
                          runtime::process::ClaudeHostOptions options = {});

// At the end of the turn: every view not yet settled is settled and gets one
// "aborted" event when `stopped` (the turn was aborted or failed), else one
// "completed" event.
void stop_open_subagents(const chat::send::ChatSendRequest& request, subagents::live::RunSubagents& subagents,
                         bool stopped);

} // namespace tovalo::agents::claude::run::turn::views
