// The active run as a history load presents it beside the timeline.
#pragma once

#include "chat/contracts/runs.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::runs::live_timeline::overlay::merging {

using presentation::models::timeline_blocks::ChatTimelineBlock;

struct ActiveRunTimelineProjection {
    std::string app_session_id;
    std::string run_id;
    std::int64_t started_at_ms = 0;
    std::int64_t updated_at_ms = 0;

    bool operator==(const ActiveRunTimelineProjection&) const = default;
};

struct ProjectedTimeline {
    std::vector<ChatTimelineBlock> rows;  // sorted
    std::optional<ActiveRunTimelineProjection> active_run;
};

// The rows sorted; the projection only while the registry still holds the
// snapshot's run, with the registry's current times.
ProjectedTimeline project_active_run_status(std::vector<ChatTimelineBlock> rows,
                                            const std::optional<contracts::ChatActiveRun>& active_run);

} // namespace tovalo::chat::runs::live_timeline::overlay::merging
