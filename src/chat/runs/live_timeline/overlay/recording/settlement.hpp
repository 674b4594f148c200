// Settling the overlay of a finished run: its ephemeral rows go, its ordinary
// rows go once the canonical history shows them, under an authority checked
// before the session's lane is taken and again while it is held.
#pragma once

#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::runs::live_timeline::overlay::recording::settlement {

using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayBlock;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot;

inline constexpr std::string_view kSettlementLogTarget = "app::chat::runs::live_timeline::overlay::recording::settlement";
inline constexpr std::string_view kLostFinalizingAuthorityText =
    "Settled-run overlay reconciliation lost finalizing authority";

enum class SettledRunOverlayAuthority : std::uint8_t { NormalFinalization, PendingRestartRepair, WatchedChildFinalization };

// "normal-finalization", "pending-restart-repair", "watched-child-finalization".
std::string_view source_name(SettledRunOverlayAuthority authority);

// (canonical thread id, identity key) pairs that the saved history shows.
using CanonicalRowKeys = std::set<std::pair<std::string, std::string>, std::less<>>;

struct SettledRunOverlayReduction {
    std::vector<LiveTimelineOverlayBlock> blocks;
    std::uint64_t unresolved_count = 0;  // ordinary rows of the run history does not show yet
};

SettledRunOverlayReduction reduce_settled_run_overlay_with_authority(const platform::shell::AppHandle& app,
                                                                     const CanonicalRowKeys& canonical_keys,
                                                                     const std::vector<LiveTimelineOverlayBlock>& blocks,
                                                                     std::string_view session_id,
                                                                     std::string_view timeline_target,
                                                                     std::string_view run_id,
                                                                     SettledRunOverlayAuthority authority);

platform::async::Task<Result<bool>> settled_run_overlay_authority_is_current(
    std::shared_ptr<platform::shell::AppHandle> app, LiveTimelineOverlayRepository repository, std::string session_id,
    std::string timeline_target, std::string run_id, SettledRunOverlayAuthority authority);

// The replace's own result; a CONFLICT means the caller's snapshot is stale.
platform::async::Task<Result<LiveTimelineOverlaySnapshot>> reconcile_finalizing_run_overlay_with_authority(
    std::shared_ptr<platform::shell::AppHandle> app, LiveTimelineOverlayRepository repository, std::string session_id,
    std::string timeline_target, std::string run_id, LiveTimelineOverlaySnapshot snapshot,
    CanonicalRowKeys canonical_keys, SettledRunOverlayAuthority authority);

platform::async::Task<Result<LiveTimelineOverlaySnapshot>> reconcile_pending_settled_run_overlay(
    std::shared_ptr<platform::shell::AppHandle> app, LiveTimelineOverlayRepository repository, std::string session_id,
    std::string timeline_target, std::string run_id, LiveTimelineOverlaySnapshot snapshot,
    CanonicalRowKeys canonical_keys);

} // namespace tovalo::chat::runs::live_timeline::overlay::recording::settlement
