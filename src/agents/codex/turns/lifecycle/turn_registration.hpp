// Registration of a started Codex turn: the guard of its registry entry and
// the reader's end of its control channel. Apart from active_turns.hpp so that
// readers of the registry do not take in the channel's runtime.
#pragma once

#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "agents/codex/app_server/types/turn_requests.hpp"
#include "platform/async/channel.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::turns::lifecycle::active_turns {

struct RegisteredCodexAppServerTurn {
    ActiveCodexAppServerTurnGuard guard;
    // The turn reader's end of the control channel.
    TurnControlReceiver control;
};

// Registers the started turn under the registration fence; the error texts
// say why it was refused, and a refusal changes nothing.
std::expected<RegisteredCodexAppServerTurn, std::string> register_codex_app_server_turn(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::string_view session_id, std::string_view run_id,
    std::string_view thread_id, std::string_view turn_id,
    const app_server::types::turn_requests::CodexAppServerTurnRequest& request,
    std::shared_ptr<AcceptedSteerOperations> accepted_steer_operations);

} // namespace tovalo::agents::codex::turns::lifecycle::active_turns
