// Stopping a Codex chat run on its app-server, and whether a stored send
// result still names a live Codex turn of its session.
//
// The run being stopped keeps its authority until it is proven stopped: a
// cancellation asks, waits for proof within its bounds, and otherwise fails
// with a text that says the run is continuing, leaving the run where it is.
#pragma once

#include "chat/contracts/runs.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::app_server::registry {
class CodexAppServerRegistry;
}

namespace tovalo::agents::codex::runs::cancellation {

// "sending" with a turn id that is the session's active turn's, and a thread
// id, when it carries one, that is the turn's too.
bool codex_send_result_has_active_turn(std::string_view session_id, const chat::contracts::ChatSendResult& result);

inline constexpr std::string_view kCancellationLogTarget = "app::agents::codex::runs::cancellation";
// While the run has no tracked app-server turn yet (it is still starting).
inline constexpr std::chrono::milliseconds kStartupPollInterval{25};
inline constexpr std::chrono::seconds kStartupAcknowledgementBound{45};
inline constexpr std::string_view kStartupMarkConsumed =
    "Cancellation for startup-phase run '{}' could not be settled; the authoritative run is continuing";
inline constexpr std::string_view kStartupNotAcknowledged =
    "Cancellation for startup-phase run '{}' was not acknowledged within {} seconds";
inline constexpr std::string_view kGoalPauseFailed =
    "Failed to pause Codex app-server goal for run '{}' on thread '{}'; the authoritative run is continuing: {}";

// For a run that is the session's active chat run and is marked aborted: its
// turn (waited for while the run starts), the turn's goal paused, the turn
// interrupted through its reader or else abandoned on the app-server, then
// the chat run's record settled. True when the run is stopped or no longer
// the session's; else the text of what could not be proven.
platform::async::Task<std::expected<bool, std::string>> cancel_codex_run(
    std::shared_ptr<app_server::registry::CodexAppServerRegistry> registry, std::string session_id,
    std::string run_id);

} // namespace tovalo::agents::codex::runs::cancellation
