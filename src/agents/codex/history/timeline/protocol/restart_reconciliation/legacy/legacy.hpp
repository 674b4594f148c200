// The second stage of the restart overlay repair: ordinary rows of the opened
// target that no running turn owns go once saved history is shown to hold
// them. Rows of the active run, of a watched thread's timeline, ephemeral
// rows and rows that changed while the scan ran stay.
#pragma once

#include "agents/codex/history/timeline/protocol/restart_reconciliation/repair_context.hpp"
#include "db_utils/live_timeline_overlay_repository/models.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::legacy {

using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayBlock;

inline constexpr std::string_view kLegacyRestartRepairLabel = "legacy-restart-repair";

using LegacyIdentityKeys = std::set<std::string, std::less<>>;
// (canonical thread id, identity key).
using LegacyBlockKey = std::pair<std::string, std::string>;
using LegacyScannedBlocks = std::map<LegacyBlockKey, LiveTimelineOverlayBlock, std::less<>>;

struct LegacyCanonicalProofs {
    std::set<LegacyBlockKey, std::less<>> proofs;
    LegacyIdentityKeys unresolved;
};

bool is_legacy_ordinary_candidate(const platform::shell::AppHandle& app, const LiveTimelineOverlayBlock& block,
                                  std::string_view session_id, std::string_view timeline_target_id,
                                  const std::optional<std::string>& active_run_id);
LegacyIdentityKeys legacy_ordinary_candidate_keys(const platform::shell::AppHandle& app,
                                                  const std::vector<LiveTimelineOverlayBlock>& blocks,
                                                  std::string_view session_id, std::string_view timeline_target_id,
                                                  const std::optional<std::string>& active_run_id);

// Every block carrying a candidate key, under its own thread; of two with one
// (thread, key) the later stays. Membership is by the identity key alone.
LegacyScannedBlocks legacy_scanned_blocks(std::vector<LiveTimelineOverlayBlock> blocks,
                                          const LegacyIdentityKeys& candidate_keys);

// The kept blocks, in order: a block goes only when it is unchanged since the
// scan, proven, and still a candidate.
std::vector<LiveTimelineOverlayBlock> reduce_legacy_overlay_snapshot(
    const platform::shell::AppHandle& app, const std::vector<LiveTimelineOverlayBlock>& current,
    const LegacyScannedBlocks& scanned, const LegacyCanonicalProofs& proofs, std::string_view session_id,
    std::string_view timeline_target_id, const std::optional<std::string>& active_run_id);

// Scans each thread of the candidates, one after another.
platform::async::Task<Result<LegacyCanonicalProofs>> legacy_canonical_blocks(
    const RestartOverlayRepairContext& context, const std::vector<LiveTimelineOverlayBlock>& blocks,
    const LegacyIdentityKeys& candidate_keys);

// Under the outbox start/cancel scope, the history source boundary and the
// overlay write lane: true when the stage is complete.
platform::async::Task<Result<bool>> commit_legacy_overlay_after_scan(const RestartOverlayRepairContext& context,
                                                                     LegacyCanonicalProofs proofs,
                                                                     LegacyScannedBlocks scanned,
                                                                     std::optional<std::string> active_run_id);

// Takes its own copy of the context: it may outlive the caller's.
platform::async::Task<Result<bool>> repair_legacy_overlay_for_opened_target(RestartOverlayRepairContext context);

} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::legacy
