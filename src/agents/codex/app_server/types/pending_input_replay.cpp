/*
 * Translates the app-server's answer about a withdrawn steering message into an outcome, by exact
 * match against a small table.
 */
#include "agents/codex/app_server/types/pending_input_replay.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <utility>

namespace tovalo::agents::codex::app_server {

std::optional<PendingInputReplayOutcome> replay_outcome_of_answer(const nlohmann::json& answer) {
    // Two wire names share Detached, so asking again after an earlier withdrawal counts as the
    // same success. Unconfirmed has no wire name and is not produced here: an unreadable answer
    // gives nullopt, and the caller decides what that means.
    static constexpr std::array<std::pair<std::string_view, PendingInputReplayOutcome>, 5> kOutcomes{{
        {"detachedForReplay", PendingInputReplayOutcome::Detached},
        {"alreadyDetachedForReplay", PendingInputReplayOutcome::Detached},
        {"applied", PendingInputReplayOutcome::Applied},
        {"recording", PendingInputReplayOutcome::Recording},
        {"staleTarget", PendingInputReplayOutcome::StaleTarget},
    }};
    if (!answer.is_object()) return std::nullopt;
    const auto found = answer.find("outcome");
    if (found == answer.end() || !found->is_string()) return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    for (const auto& [name, outcome] : kOutcomes) {
        if (text == name) return outcome;
    }
    return std::nullopt;
}

} // namespace tovalo::agents::codex::app_server
