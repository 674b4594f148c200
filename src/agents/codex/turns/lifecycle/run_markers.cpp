#include "agents/codex/turns/lifecycle/run_markers.hpp"

#include "agents/codex/runs/app_server_runs.hpp"
#include "utils/seams/process_slot.hpp"

namespace tovalo::agents::codex::turns::lifecycle {

namespace {

utils::seams::ProcessSlot<CodexRunMarkers, runs::app_server_runs::CodexAppServerRunMarkers>& slot() {
    static utils::seams::ProcessSlot<CodexRunMarkers, runs::app_server_runs::CodexAppServerRunMarkers> installed;
    return installed;
}

} // namespace

std::mutex& active_codex_app_server_turn_registration_fence() {
    static std::mutex fence;
    return fence;
}

CodexRunMarkers::~CodexRunMarkers() = default;

bool codex_turn_keeps_chat_run(std::string_view session_id, std::string_view run_id) {
    return slot().current()->codex_turn_keeps_chat_run(session_id, run_id);
}

bool codex_turn_vetoes_reclaim(std::string_view session_id, std::string_view run_id) {
    return slot().current()->codex_turn_vetoes_reclaim(session_id, run_id);
}

void clear_codex_app_server_run(std::string_view session_id, std::string_view run_id) {
    slot().current()->clear_codex_app_server_run(session_id, run_id);
}

bool codex_send_result_has_active_turn(std::string_view session_id, const chat::contracts::ChatSendResult& result) {
    return slot().current()->codex_send_result_has_active_turn(session_id, result);
}

std::shared_ptr<CodexRunMarkers> install_codex_run_markers(std::shared_ptr<CodexRunMarkers> markers) {
    return slot().install(std::move(markers));
}

} // namespace tovalo::agents::codex::turns::lifecycle
