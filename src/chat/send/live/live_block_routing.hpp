// Which agent thread owns a batch of live rows, and the recording of rows on
// the active-run road (the session's own timeline, or a thread timeline that
// is not a watched child's).
#pragma once

#include "chat/presentation/models/timeline_blocks/blocks.hpp"
#include "chat/runs/live_timeline/overlay/recording/persisted_target.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::send::live::live_block_routing {

using presentation::models::timeline_blocks::ChatTimelineBlock;
using runs::live_timeline::overlay::recording::PersistedLiveTimelineTarget;

inline constexpr std::string_view kNoCanonicalThreadAuthority =
    "Live timeline persistence has no exact canonical thread authority";

// The caller's thread when it names one, else the thread of the run's agent
// turn; trimmed. CONFLICT when blank or unknown.
Result<std::string> resolve_canonical_thread_id(std::string_view app_session_id, std::string_view run_id,
                                                const std::optional<std::string>& canonical_thread_id);

// The one target, with the stored session-message facts applied.
platform::async::Task<Result<std::vector<PersistedLiveTimelineTarget>>> record_live_timeline_blocks_for_active_run(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string timeline_target,
    std::string canonical_thread_id, std::vector<ChatTimelineBlock> rows);

} // namespace tovalo::chat::send::live::live_block_routing
