// One batch of live rows made ready for recording and streaming: rows that are
// versions of one row are grouped and merged, every row gets a live source
// order, rows with nothing to show go, the run-status row is added for a live
// run and the result is sorted.
#pragma once

#include "chat/runs/live_timeline/overlay/status.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::runs::live_timeline::overlay::normalization {

using presentation::models::timeline_blocks::ChatTimelineBlock;
using status::LiveTimelineRunRef;

// A superseded version stays in the output beside the merged one (with the
// group's live source order): the overlay write merges equal identities later.
std::vector<ChatTimelineBlock> normalize_live_timeline_blocks(std::vector<ChatTimelineBlock> rows,
                                                              std::optional<LiveTimelineRunRef> run);

// The run reference is the session's active run when it is `run_id`, else the
// active run of a watched thread emitting under its own id, else none.
std::vector<ChatTimelineBlock> normalize_live_timeline_blocks_for_run(const platform::shell::AppHandle& app,
                                                                      std::string_view session_id,
                                                                      std::string_view run_id,
                                                                      std::optional<std::string_view> thread_id,
                                                                      std::vector<ChatTimelineBlock> rows);

} // namespace tovalo::chat::runs::live_timeline::overlay::normalization
