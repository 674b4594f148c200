// The notifications that start and end a turn: "turn/started",
// "turn/completed" and "error".
#pragma once

#include "agents/codex/app_server/types/notifications.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace tovalo::agents::codex::app_server::notifications::turn_lifecycle {

using types::notifications::CodexAppServerNotification;
using types::terminal_failures::CodexAppServerTurnError;

// None when absent or null; the message is the value's "message", else the
// value itself, and must be a string.
std::optional<CodexAppServerTurnError> turn_error(const nlohmann::json* value);
// Each takes the notification's "params".
CodexAppServerNotification parse_error(const nlohmann::json& params);
CodexAppServerNotification parse_turn_started(const nlohmann::json& params);
CodexAppServerNotification parse_turn_completed(const nlohmann::json& params);

// A whole raw message that parses as a terminal notification: what a bounded
// queue must never drop.
bool is_terminal_notification(const nlohmann::json& message);

} // namespace tovalo::agents::codex::app_server::notifications::turn_lifecycle
