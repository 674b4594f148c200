// What the chat run registry asks of the Codex turns: whether a Codex turn
// still owns a chat run, whether it forbids reclaiming it as stale, and the
// removal of the session's Codex run record when a run ends, and whether a
// stored send result names the session's running Codex turn. Also the fence
// that Codex turn registration takes, which the run registry holds around
// finishing and finalizing a run so that a turn cannot appear or vanish
// between its check and its change.
#pragma once

#include "chat/contracts/runs.hpp"

#include <memory>
#include <mutex>
#include <string_view>

namespace tovalo::agents::codex::turns::lifecycle {

// ACTIVE_CODEX_APP_SERVER_TURN_REGISTRATION_FENCE: a blocking mutex without data.
std::mutex& active_codex_app_server_turn_registration_fence();

class CodexRunMarkers {
public:
    virtual ~CodexRunMarkers();
    // The session's active or starting Codex turn belongs to the run. Reads only.
    virtual bool codex_turn_keeps_chat_run(std::string_view session_id, std::string_view run_id) = 0;
    // The session's active Codex turn and its run record both name the run. Reads only.
    virtual bool codex_turn_vetoes_reclaim(std::string_view session_id, std::string_view run_id) = 0;
    // Forgets the session's Codex run record when it names the run. Never fails.
    virtual void clear_codex_app_server_run(std::string_view session_id, std::string_view run_id) = 0;
    // The result is "sending" with a turn id that is not empty, the session's
    // active Codex app-server turn has that turn id, and a thread id that is
    // present and not empty equals the turn's. Reads only.
    virtual bool codex_send_result_has_active_turn(std::string_view session_id,
                                                   const chat::contracts::ChatSendResult& result) = 0;
};

bool codex_turn_keeps_chat_run(std::string_view session_id, std::string_view run_id);
bool codex_turn_vetoes_reclaim(std::string_view session_id, std::string_view run_id);
void clear_codex_app_server_run(std::string_view session_id, std::string_view run_id);
bool codex_send_result_has_active_turn(std::string_view session_id, const chat::contracts::ChatSendResult& result);
// Null installs the Codex run markers again (agents/codex/runs); answers the one replaced.
std::shared_ptr<CodexRunMarkers> install_codex_run_markers(std::shared_ptr<CodexRunMarkers> markers);

} // namespace tovalo::agents::codex::turns::lifecycle
