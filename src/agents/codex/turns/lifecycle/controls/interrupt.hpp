// Asking a running Codex turn's reader to send "turn/interrupt": the request
// goes through the turn's control channel, with a bound on the wait for room
// in the channel and one on the wait for the reader's answer.
#pragma once

#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::turns::lifecycle::controls::interrupt {

inline constexpr std::chrono::seconds kInterruptQueueBound{8};
inline constexpr std::chrono::seconds kInterruptReplyBound{8};

inline constexpr std::string_view kInterruptQueueTimedOut = "Codex app-server turn/interrupt queue timed out after {} seconds";
inline constexpr std::string_view kInterruptTimedOut = "Codex app-server turn/interrupt timed out after {} seconds";
inline constexpr std::string_view kTurnNotAcceptingInterrupts =
    "Active Codex app-server turn '{}' for session '{}' is no longer accepting interrupts";
inline constexpr std::string_view kTurnClosedBeforeInterrupt =
    "Active Codex app-server turn '{}' closed before interrupt was accepted";

// Success once the reader reports the interrupt sent; else the text of what
// failed: a full or closed channel, no answer in time, an answer dropped, or
// the failed request's own text. The bounds run on the caller's clock.
platform::async::Task<std::expected<void, std::string>> interrupt_codex_app_server_turn(
    active_turns::ActiveCodexAppServerTurn turn, std::string session_id);

} // namespace tovalo::agents::codex::turns::lifecycle::controls::interrupt
