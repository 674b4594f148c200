// The first stage of the restart overlay repair: runs that settled while
// their overlay clean-up was pending. Saved history is scanned for each run's
// rows, every target of the session is settled with what it proves, and a
// run's marker goes once all its targets are settled.
#pragma once

#include "agents/codex/history/timeline/protocol/restart_reconciliation/pending/scans.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation/repair_context.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::pending {

using db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot;
using scans::PendingCanonicalScans;
using scans::PendingIdentityMap;
using scans::PendingProofSet;

inline constexpr std::string_view kPendingRepairLogTarget =
    "app::agents::codex::history::timeline::protocol::restart_reconciliation::pending";
inline constexpr std::string_view kPendingRestartRepairLabel = "pending-restart-repair";
// Settlement attempts per target; a Conflict before the last reloads the target.
inline constexpr int kPendingTargetAttempts = 3;

// Whether the session has markers of runs other than the active one. A failed
// read answers true, so that the next repair is forced.
platform::async::Task<bool> pending_cleanup_needs_retry(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                        std::string session_id,
                                                        std::optional<std::string> active_run_id);

// Adds the ordinary rows of `run_ids` in the snapshot, under their threads.
void include_pending_identity_keys(PendingIdentityMap& identities, const LiveTimelineOverlaySnapshot& snapshot,
                                   const std::set<std::string, std::less<>>& run_ids);

platform::async::Task<Result<void>> extend_pending_scans(const RestartOverlayRepairContext& context,
                                                         PendingCanonicalScans& scans,
                                                         const PendingIdentityMap& identities);

platform::async::Task<Result<PendingProofSet>> pending_settled_run_canonical_blocks(
    const RestartOverlayRepairContext& context, PendingCanonicalScans& scans, const std::string& run_id,
    const LiveTimelineOverlaySnapshot& snapshot);

// True when the run's rows of the target are settled.
platform::async::Task<Result<bool>> repair_pending_settled_run_overlay_target(
    const RestartOverlayRepairContext& context, PendingCanonicalScans& scans, std::string run_id,
    std::string target_id, LiveTimelineOverlaySnapshot snapshot);

// True when every pending run other than the active one was settled and its
// marker deleted.
platform::async::Task<Result<bool>> repair_pending_settled_run_overlays(RestartOverlayRepairContext context,
                                                                        std::optional<std::string> active_run_id);

} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::pending
