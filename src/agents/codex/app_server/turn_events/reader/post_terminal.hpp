// What follows a turn's failure: the failure stays the one reported whatever
// the clean-up after it does.
#pragma once

#include "agents/codex/app_server/types/terminal_failures.hpp"
#include "error/app_error.hpp"

#include <optional>
#include <string>

namespace tovalo::agents::codex::app_server::turn_events::reader::post_terminal {

// `primary` unchanged; a failed follow-up step is only logged.
types::terminal_failures::CodexAppServerTurnFailure preserve_primary_turn_failure(
    const std::string& thread_id, const std::string& turn_id, types::terminal_failures::CodexAppServerTurnFailure primary,
    const std::optional<AppError>& follow_up_error);

} // namespace tovalo::agents::codex::app_server::turn_events::reader::post_terminal
