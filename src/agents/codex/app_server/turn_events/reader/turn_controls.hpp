// The messages other parts of the program send to a running turn reader: an
// interrupt to send, or the turn's end learned elsewhere.
#pragma once

#include "agents/codex/app_server/types/turn_requests.hpp"
#include "platform/async/task_fwd.hpp"

#include <optional>
#include <string>

namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}

namespace tovalo::agents::codex::app_server::turn_events::reader::turn_controls {

using types::terminal_failures::CodexAppServerTurnTerminalStatus;
using types::turn_requests::CodexAppServerTurnControl;

// Takes the waiting controls without waiting for more: each interrupt is sent
// as "turn/interrupt" and answered; the first terminal status ends the taking
// and is given back.
platform::async::Task<std::optional<CodexAppServerTurnTerminalStatus>> handle_pending_turn_controls(
    CodexAppServerClient& client, platform::async::Receiver<CodexAppServerTurnControl>& controls,
    const std::string& thread_id, const std::string& turn_id);

} // namespace tovalo::agents::codex::app_server::turn_events::reader::turn_controls
