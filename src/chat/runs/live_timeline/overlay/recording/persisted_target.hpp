// One timeline target that recording live rows wrote or read, in the order
// the recording produced them; the emission schedules the refresh and streams
// from this list.
#pragma once

#include "db_utils/live_timeline_overlay_repository/models.hpp"

#include <string>

namespace tovalo::chat::runs::live_timeline::overlay::recording {

struct PersistedLiveTimelineTarget {
    std::string timeline_target;  // the session id for the session's own timeline, else a thread id
    db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot snapshot;  // after the write
    bool written = false;        // the write changed the stored overlay
    bool watched_child = false;  // a watched child's timeline, written under its ownership
};

} // namespace tovalo::chat::runs::live_timeline::overlay::recording
