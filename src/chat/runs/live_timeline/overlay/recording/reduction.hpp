// Shrinking a target's live overlay while its run is current: rows that the
// canonical history now shows go, and so do the run-scoped rows of runs that
// are no longer current (unless a watched thread still owns them).
#pragma once

#include "chat/contracts/runs.hpp"
#include "chat/presentation/models/timeline_blocks/blocks.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::runs::live_timeline::overlay::recording::reduction {

using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayBlock;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayWireSnapshot;
using presentation::models::timeline_blocks::ChatTimelineBlock;

inline constexpr std::string_view kActiveRunChangedText =
    "The active run changed while the live timeline overlay was reconciling";

// Ordinary rows of `before` without a counterpart in `after`, counted as a
// multiset over (canonical thread id, identity key).
std::uint64_t ordinary_rows_removed_count(const std::vector<LiveTimelineOverlayBlock>& before,
                                          const std::vector<LiveTimelineOverlayBlock>& after);

Result<void> ensure_current_run_authority(std::string_view session_id, const std::optional<std::string>& expected_run_id);

std::vector<LiveTimelineOverlayBlock> reduce_live_timeline_overlay(const platform::shell::AppHandle& app,
                                                                   const std::vector<ChatTimelineBlock>& canonical_rows,
                                                                   std::vector<LiveTimelineOverlayBlock> blocks,
                                                                   std::string_view session_id,
                                                                   std::string_view timeline_target,
                                                                   const std::optional<std::string>& current_run_id);

std::vector<LiveTimelineOverlayBlock> remove_pending_ephemeral_overlay_records(
    const platform::shell::AppHandle& app, std::vector<LiveTimelineOverlayBlock> blocks, std::string_view session_id,
    std::string_view timeline_target, const std::vector<std::string>& pending_run_ids,
    const std::optional<std::string>& current_run_id);

struct ReconciledLiveOverlay {
    LiveTimelineOverlayWireSnapshot overlay;
    std::optional<contracts::ChatActiveRun> active_run;
};

// The target's overlay reconciled with the canonical rows just read and with
// the session's active run, both taken consistently: a run change midway is
// redone for the new run.
platform::async::Task<Result<ReconciledLiveOverlay>> reconcile_live_timeline_overlay_for_current_run(
    std::shared_ptr<platform::shell::AppHandle> app, LiveTimelineOverlayRepository repository, std::string session_id,
    std::string timeline_target, std::vector<ChatTimelineBlock> canonical_rows);

} // namespace tovalo::chat::runs::live_timeline::overlay::recording::reduction
