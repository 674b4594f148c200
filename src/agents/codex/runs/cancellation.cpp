#include "agents/codex/runs/cancellation.hpp"

#include "agents/codex/turns/lifecycle/active_turns.hpp"

namespace tovalo::agents::codex::runs::cancellation {

bool codex_send_result_has_active_turn(std::string_view session_id, const chat::contracts::ChatSendResult& result) {
    if (result.status != chat::contracts::ChatSendStatus::Sending) return false;
    if (!result.turn_id || result.turn_id->empty()) return false;
    const auto turn = turns::lifecycle::active_turns::active_codex_app_server_turn(session_id);
    if (!turn || turn->turn_id != *result.turn_id) return false;
    return !result.thread_id || result.thread_id->empty() || turn->thread_id == *result.thread_id;
}

} // namespace tovalo::agents::codex::runs::cancellation
