#include "agents/codex/runs/child_thread_routing.hpp"

namespace tovalo::agents::codex::runs::child_thread_routing {

namespace {

using chat::contracts::ChatTimelineActivityMarkerKind;
using chat::presentation::models::blocks::ChatPresentationActivityKind;
using chat::presentation::models::timeline_blocks::ChatTimelineActivityBlock;

bool shows_parent_progress(const ChatTimelineActivityBlock& row) {
    if (row.approval) return true;
    const auto& marker = row.activity.marker_kind;
    if (marker && (*marker == ChatTimelineActivityMarkerKind::ContextCompacting ||
                   *marker == ChatTimelineActivityMarkerKind::ContextCompacted)) {
        return true;
    }
    const auto kind = row.activity.kind;
    return kind == ChatPresentationActivityKind::Command || kind == ChatPresentationActivityKind::CommandOutput ||
           kind == ChatPresentationActivityKind::Patch;
}

} // namespace

std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock> parent_progress_blocks(
    const std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock>& rows) {
    std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock> out;
    for (const auto& row : rows) {
        const auto* activity = std::get_if<ChatTimelineActivityBlock>(&row.value);
        if (activity && shows_parent_progress(*activity)) out.push_back(row);
    }
    return out;
}

} // namespace tovalo::agents::codex::runs::child_thread_routing
