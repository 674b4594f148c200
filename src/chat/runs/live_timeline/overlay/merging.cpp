/*
 * Sorts the timeline rows and pairs them with the active run's times, read afresh from the
 * registry.
 */
#include "chat/runs/live_timeline/overlay/merging.hpp"

#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "chat/runs/registry/active_runs.hpp"

namespace tovalo::chat::runs::live_timeline::overlay::merging {

ProjectedTimeline project_active_run_status(std::vector<ChatTimelineBlock> rows,
                                            const std::optional<contracts::ChatActiveRun>& active_run) {
    presentation::models::timeline_blocks::sort_timeline_blocks(rows);
    ProjectedTimeline out{std::move(rows), std::nullopt};
    if (!active_run) return out;
    auto record = registry::snapshot_active_chat_run(active_run->app_session_id);
    // The caller's snapshot may name a run that has since ended or been replaced. The rows then go
    // out without a projection, not with another run's times.
    if (record && record->run_id == active_run->run_id) {
        out.active_run = ActiveRunTimelineProjection{active_run->app_session_id, record->run_id, record->started_at,
                                                     record->updated_at};
    }
    return out;
}

} // namespace tovalo::chat::runs::live_timeline::overlay::merging
