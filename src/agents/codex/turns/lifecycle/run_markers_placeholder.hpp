// Stands in until the Codex turns keep their own run records: no Codex turn
// holds any chat run, and there is no record to clear; a send result names
// the running turn by the registered active turns alone.
#pragma once

#include "agents/codex/turns/lifecycle/run_markers.hpp"

namespace tovalo::agents::codex::turns::lifecycle {

class PlaceholderCodexRunMarkers final : public CodexRunMarkers {
public:
    bool codex_turn_keeps_chat_run(std::string_view, std::string_view) override { return false; }
    bool codex_turn_vetoes_reclaim(std::string_view, std::string_view) override { return false; }
    void clear_codex_app_server_run(std::string_view, std::string_view) override {}
    bool codex_send_result_has_active_turn(std::string_view session_id,
                                           const chat::contracts::ChatSendResult& result) override {
        return send_result_names_active_codex_turn(session_id, result);
    }
};

} // namespace tovalo::agents::codex::turns::lifecycle
