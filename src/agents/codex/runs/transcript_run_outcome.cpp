#include "agents/codex/runs/transcript_run_outcome.hpp"

#include <array>
#include <fmt/format.h>
#include <string>
#include <utility>

namespace tovalo::agents::codex::runs::transcript_run_outcome {

namespace {

using app_server::types::terminal_failures::CodexAppServerTurnTerminalStatus;
using app_server::types::terminal_failures::TerminalStatusKind;
using chat::presentation::models::timeline_blocks::ChatTimelineActivityBlock;
using chat::presentation::models::timeline_blocks::ChatTimelineBlockOrigin;

} // namespace

std::optional<app_server::types::turn_requests::CodexAppServerTurnControl> transcript_run_outcome_status(
    const std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock>& rows,
    std::string_view turn_id) {
    const std::array<std::pair<std::string, TerminalStatusKind>, 4> markers{{
        {fmt::format("evt-task-complete::{}", turn_id), TerminalStatusKind::Completed},
        {fmt::format("evt-task-failed::{}", turn_id), TerminalStatusKind::Failed},
        {fmt::format("evt-task-cancelled::{}", turn_id), TerminalStatusKind::Interrupted},
        {fmt::format("evt-turn-aborted::{}", turn_id), TerminalStatusKind::Interrupted},
    }};
    for (const auto& row : rows) {
        const auto* activity = std::get_if<ChatTimelineActivityBlock>(&row.value);
        if (!activity || activity->origin != ChatTimelineBlockOrigin::Canonical) continue;
        for (const auto& [id, kind] : markers) {
            if (activity->id != id) continue;
            CodexAppServerTurnTerminalStatus status;
            status.kind = kind;
            return app_server::types::turn_requests::CodexAppServerTurnControl{
                app_server::types::turn_requests::turn_control::TerminalStatus{std::move(status)}};
        }
    }
    return std::nullopt;
}

} // namespace tovalo::agents::codex::runs::transcript_run_outcome
