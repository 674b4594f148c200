// Reading a turn that was read back from the app-server after a rejoin.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

namespace tovalo::agents::codex::turns::timeline::live_timeline::snapshot {

// "status" is exactly "inProgress".
bool turn_snapshot_is_running(const nlohmann::json& turn);

// The agent messages' text of a completed turn, or the error text of its status.
std::expected<std::string, std::string> completed_assistant_text_from_turn_snapshot(const nlohmann::json& turn);

} // namespace tovalo::agents::codex::turns::timeline::live_timeline::snapshot
