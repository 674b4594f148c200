// The item-level notifications of a turn. Each parser takes the
// notification's "params" and gives its record or Ignored.
#pragma once

#include "agents/codex/app_server/types/notifications.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace tovalo::agents::codex::app_server::notifications::items {

using types::notifications::CodexAppServerNotification;
using types::notifications::TurnRouteKey;

// "threadId" and "turnId" as sent, when both are strings.
std::optional<TurnRouteKey> notification_thread_turn(const nlohmann::json& params);

CodexAppServerNotification parse_agent_message_delta(const nlohmann::json& params);
CodexAppServerNotification parse_command_execution_output_delta(const nlohmann::json& params);
CodexAppServerNotification parse_file_change_patch_updated(const nlohmann::json& params);
CodexAppServerNotification parse_item_started(const nlohmann::json& params);
CodexAppServerNotification parse_item_completed(const nlohmann::json& params);
CodexAppServerNotification parse_token_usage_updated(const nlohmann::json& params);
CodexAppServerNotification parse_server_request_resolved(const nlohmann::json& params);
CodexAppServerNotification parse_thread_goal_updated(const nlohmann::json& params);

} // namespace tovalo::agents::codex::app_server::notifications::items
