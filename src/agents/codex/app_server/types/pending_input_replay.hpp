// What became of a steering message that was to be taken back from a running
// turn so that it can be sent again as a turn of its own.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovalo::agents::codex::app_server {

enum class PendingInputReplayOutcome : std::uint8_t {
    Detached,     // withdrawn (now or earlier); the turn will not consume it
    Applied,      // the turn already consumed it
    Recording,    // being recorded into the turn right now
    StaleTarget,  // the expected turn is not the one running
    Unconfirmed,  // the back end could not be asked, or its answer not read
};

// The "outcome" member of a "turn/detachPendingInputForReplay" answer; none
// for a missing, non-text or unknown outcome.
std::optional<PendingInputReplayOutcome> replay_outcome_of_answer(const nlohmann::json& answer);

} // namespace tovalo::agents::codex::app_server
