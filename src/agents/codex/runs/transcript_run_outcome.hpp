// Which terminal outcome a thread's saved transcript reports for a turn, as
// the message a running turn reader takes.
#pragma once

#include "agents/codex/app_server/types/turn_requests.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::runs::transcript_run_outcome {

// Only canonical activity rows count; the first outcome marker of the turn wins.
std::optional<app_server::types::turn_requests::CodexAppServerTurnControl> transcript_run_outcome_status(
    const std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock>& rows,
    std::string_view turn_id);

} // namespace tovalo::agents::codex::runs::transcript_run_outcome
