// Which rows of a parent's timeline a child thread's timeline mirrors: the
// ones that show progress a user must see there too; and the recording of a
// child thread's live rows, which mirrors them into the session's own
// timeline while a watched child writes under the session's active run.
#pragma once

#include "chat/presentation/models/timeline_blocks/blocks.hpp"
#include "chat/runs/live_timeline/overlay/recording/persisted_target.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::runs::child_thread_routing {

// Copies, in order, of the activity rows with an approval, a context
// compaction marker, or a command, command output or patch activity.
std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock> parent_progress_blocks(
    const std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock>& rows);

inline constexpr std::string_view kChildThreadRoutingLogTarget = "app::agents::codex::runs::child_thread_routing";

// A child that is not a watched child writing under its own id is recorded as
// on the active-run road; a watched child under its ownership, followed by the
// parent progress overlay while its run is the session's active run. A failed
// parent write is logged and leaves the child target alone.
platform::async::Task<Result<std::vector<chat::runs::live_timeline::overlay::recording::PersistedLiveTimelineTarget>>>
record_codex_child_thread_live_blocks(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string child_thread_id,
    std::string canonical_thread_id, std::string run_id,
    std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock> rows);

} // namespace tovalo::agents::codex::runs::child_thread_routing
