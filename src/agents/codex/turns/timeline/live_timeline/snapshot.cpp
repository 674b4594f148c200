/*
 * Reads the status of a read-back turn and, for a completed one, joins the text of its agent
 * messages. Both public functions go through the same status lookup, which treats a malformed turn
 * like one without a status.
 */
#include "agents/codex/turns/timeline/live_timeline/snapshot.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::turns::timeline::live_timeline::snapshot {

namespace {

// The pointer refers to the string inside `turn` and is valid only while that JSON value lives
// unchanged.
const std::string* snapshot_status(const nlohmann::json& turn) {
    if (!turn.is_object()) return nullptr;
    auto it = turn.find("status");
    return it != turn.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

} // namespace

bool turn_snapshot_is_running(const nlohmann::json& turn) {
    const auto* status = snapshot_status(turn);
    return status && *status == "inProgress";
}

// A running turn also ends in the unsupported-status error, so callers need to rule that state out
// first with turn_snapshot_is_running.
std::expected<std::string, std::string> completed_assistant_text_from_turn_snapshot(const nlohmann::json& turn) {
    const auto* status = snapshot_status(turn);
    if (!status) return std::unexpected<std::string>("Codex app-server resumed turn without status");
    if (*status == "failed") return std::unexpected<std::string>("Codex app-server turn failed");
    if (*status == "interrupted") return std::unexpected<std::string>("Codex app-server turn was interrupted");
    if (*status != "completed") {
        return std::unexpected(fmt::format("Codex app-server resumed turn with unsupported status '{}'", *status));
    }
    std::string text;
    auto items = turn.find("items");
    // A completed turn without an items array is a success with empty text, not an error.
    if (items == turn.end() || !items->is_array()) return text;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto type = item.find("type");
        auto item_text = item.find("text");
        if (type == item.end() || *type != "agentMessage") continue;
        if (item_text == item.end() || !item_text->is_string()) continue;
        // Messages are joined in item order with no separator: "One." and "Two." give "One.Two."
        text += item_text->get_ref<const std::string&>();
    }
    return text;
}

} // namespace tovalo::agents::codex::turns::timeline::live_timeline::snapshot
