// Whether a stored send result still names a live Codex turn of its session.
#pragma once

#include "chat/contracts/runs.hpp"

#include <string_view>

namespace tovalo::agents::codex::runs::cancellation {

// "sending" with a turn id that is the session's active turn's, and a thread
// id, when it carries one, that is the turn's too.
bool codex_send_result_has_active_turn(std::string_view session_id, const chat::contracts::ChatSendResult& result);

} // namespace tovalo::agents::codex::runs::cancellation
