// The settlement of a watched thread's live overlay when one of its turns
// completes: the rows that the thread's saved history already shows are
// looked up and handed to the overlay settlement of finished runs, which
// replaces the overlay by compare-and-swap (retried twice on a conflict).
#pragma once

#include "chat/runs/live_timeline/overlay/recording/settlement.hpp"
#include "db_utils/live_timeline_overlay_repository/models.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::turns::watched_threads::settlement {

inline constexpr std::string_view kSettlementLogTarget = "app::agents::codex::turns::watched_threads::settlement";
inline constexpr int kWatchedSettlementAttempts = 3;

// The identity keys of the thread's own ordinary rows: its run's rows that
// are neither thinking, nor compaction markers, nor approvals, nor mirrors
// of a child's progress.
std::set<std::string, std::less<>> watched_child_identity_keys(
    const std::vector<db_utils::live_timeline_overlay_repository::LiveTimelineOverlayBlock>& blocks,
    std::string_view thread_id);

// (thread id, key) for every key the history lookup found.
chat::runs::live_timeline::overlay::recording::settlement::CanonicalRowKeys watched_child_canonical_identity_pairs(
    std::string_view thread_id, const std::set<std::string, std::less<>>& found_identity_keys);

platform::async::Task<Result<void>> reconcile_watched_thread_turn(std::shared_ptr<platform::shell::AppHandle> app,
                                                                  std::string app_session_id, std::string thread_id,
                                                                  std::optional<std::string> project_directory);

} // namespace tovalo::agents::codex::turns::watched_threads::settlement
