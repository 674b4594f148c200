// The Codex run marker of each session (which chat run a Codex app-server
// turn drives) and the goal progress observed for that run, so that the chat
// run registry keeps a run that a Codex turn still drives, restores it when a
// turn is registered again and counts goal progress as activity.
#pragma once

#include "agents/codex/turns/lifecycle/run_markers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::runs::app_server_runs {

struct ObservedGoalProgress {
    std::string run_id;
    std::int64_t run_started_at_ms = 0;
    std::int64_t goal_updated_at = 0;

    bool operator==(const ObservedGoalProgress&) const = default;
};

void mark_codex_app_server_run_active(std::string_view session_id, std::string_view run_id);
// Called by turn registration under the registration fence.
void restore_codex_app_server_run(std::string_view session_id, std::string_view run_id,
                                  std::optional<std::string_view> operation_id);
void clear_codex_app_server_run(std::string_view session_id, std::string_view run_id);
bool codex_turn_keeps_chat_run(std::string_view session_id, std::string_view run_id);
bool codex_turn_vetoes_reclaim(std::string_view session_id, std::string_view run_id);
void record_codex_goal_progress(std::string_view session_id, std::string_view run_id, std::int64_t goal_updated_at,
                                std::int64_t now_ms);

// The run id the session's marker names.
std::optional<std::string> codex_app_server_run_marker(std::string_view session_id);
std::optional<ObservedGoalProgress> observed_codex_goal_progress(std::string_view session_id);

// The markers above, as the chat run registry asks for them.
class CodexAppServerRunMarkers final : public turns::lifecycle::CodexRunMarkers {
public:
    bool codex_turn_keeps_chat_run(std::string_view session_id, std::string_view run_id) override;
    bool codex_turn_vetoes_reclaim(std::string_view session_id, std::string_view run_id) override;
    void clear_codex_app_server_run(std::string_view session_id, std::string_view run_id) override;
    bool codex_send_result_has_active_turn(std::string_view session_id,
                                           const chat::contracts::ChatSendResult& result) override;
};

} // namespace tovalo::agents::codex::runs::app_server_runs
