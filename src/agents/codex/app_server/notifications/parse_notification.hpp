// One notification of the app-server turned into its typed record.
#pragma once

#include "agents/codex/app_server/types/notifications.hpp"

#include <nlohmann/json_fwd.hpp>

namespace tovalo::agents::codex::app_server::notifications {

// Reads "method" (a string, else the empty name) and "params" (else null).
// Never fails: what cannot be read is Ignored.
types::notifications::CodexAppServerNotification parse_notification(const nlohmann::json& message);

} // namespace tovalo::agents::codex::app_server::notifications
