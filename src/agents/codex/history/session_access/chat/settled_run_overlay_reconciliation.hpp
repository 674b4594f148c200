// The clean-up of a settled run's live overlay rows once the Codex thread's
// saved history holds them: per timeline target a scan of the run's rows
// against canonical history and a compare-and-swap of the reduced snapshot;
// per session all targets under the run's pending clean-up marker, which is
// cleared only when every target reconciled; and the detached task that a
// finished Codex send starts, bounded to 120 seconds.
#pragma once

#include "chat/runs/live_timeline/overlay/recording/settlement.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::history::session_access::chat::settled_run_overlay_reconciliation {

inline constexpr std::string_view kSettledRunOverlayLogTarget =
    "app::agents::codex::history::session_access::chat::settled_run_overlay_reconciliation";
// The whole task, from its first run; past it the clean-up stays pending.
inline constexpr std::chrono::seconds kSettledRunReconciliationTimeLimit{120};
// Compare-and-swap attempts per target; each lost race reloads the snapshot.
inline constexpr int kSettledRunTargetCommitAttempts = 3;
// How the exact-identity scan names this caller.
inline constexpr std::string_view kSettledRunScanSourceLabel = "normal-completion";
inline constexpr std::string_view kNoPendingCleanupJournalText =
    "Settled-run overlay reconciliation has no pending cleanup journal";

using CanonicalRowKeys = tovalo::chat::runs::live_timeline::overlay::recording::settlement::CanonicalRowKeys;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayBlock;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot;

struct SettledRunCanonicalRows {
    CanonicalRowKeys canonical_rows;           // (canonical thread id, identity key) pairs history holds
    std::uint64_t exact_unresolved_count = 0;  // requested keys no attempt found, over all threads

    bool operator==(const SettledRunCanonicalRows&) const = default;
};

// The scan's rows, or its failure texts (never empty).
using SettledRunCanonicalScan = std::variant<SettledRunCanonicalRows, std::vector<std::string>>;

struct SettledRunTargetReconciled {
    std::uint64_t exact_unresolved_count = 0;
    std::uint64_t reduction_unresolved_count = 0;  // the run's rows kept for want of a canonical match

    bool operator==(const SettledRunTargetReconciled&) const = default;
};

struct SettledRunTargetFailed {
    std::vector<std::string> failures;

    bool operator==(const SettledRunTargetFailed&) const = default;
};

using SettledRunTargetOutcome = std::variant<SettledRunTargetReconciled, SettledRunTargetFailed>;

// The outcome of reconciling every target of one settled run.
struct SettledRunOverlayReconciliation {
    std::vector<std::string> failures;  // in target order; empty: complete

    // EXTERNAL_SERVICE_ERROR with the count and the first failure when incomplete.
    Result<void> ensure_complete() &&;

    bool operator==(const SettledRunOverlayReconciliation&) const = default;
};

platform::async::Task<SettledRunCanonicalScan> scan_settled_run_target_canonical_rows(
    std::vector<LiveTimelineOverlayBlock> blocks, std::shared_ptr<app_server::CodexAppServerClient> client,
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string run_id,
    std::optional<std::string> project_directory);

// Never fails as a whole: every failure is a text of the Failed outcome.
platform::async::Task<SettledRunTargetOutcome> reconcile_settled_run_target(
    std::shared_ptr<platform::shell::AppHandle> app, LiveTimelineOverlaySnapshot snapshot,
    std::shared_ptr<app_server::CodexAppServerClient> client, std::shared_ptr<db_utils::SettingsRepository> settings,
    LiveTimelineOverlayRepository repository, std::string session_id, std::string timeline_target,
    std::string run_id, std::optional<std::string> project_directory);

// No overlay write of the session is in flight and the run's marker exists;
// CONFLICT kNoPendingCleanupJournalText without the marker.
platform::async::Task<Result<void>> ensure_settled_run_reconciliation_authority(
    LiveTimelineOverlayRepository repository, std::string session_id, std::string run_id);

// Every overlay target of the session; the marker goes only when all reconciled.
platform::async::Task<Result<SettledRunOverlayReconciliation>> reconcile_settled_run_overlays_from_server(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<app_server::CodexAppServerClient> client,
    std::shared_ptr<db_utils::SettingsRepository> settings, std::optional<std::string> project_directory,
    std::string session_id, std::string run_id);

// The task's work: the runtime that reads the target's thread, its leased
// app-server, then the reconciliation from the server, checked complete.
platform::async::Task<Result<void>> reconcile_settled_run_overlays(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   std::string session_id, std::string timeline_target,
                                                                   std::string run_id);

// The task itself: the work under the time limit, its failure logged; never fails.
platform::async::Task<void> settled_run_overlay_reconciliation_task(std::shared_ptr<platform::shell::AppHandle> app,
                                                                    std::string session_id,
                                                                    std::string timeline_target, std::string run_id);

// Starts the task detached on the shared runtime and returns at once.
void spawn_settled_run_overlay_reconciliation(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                                              std::string timeline_target, std::string run_id);

} // namespace tovalo::agents::codex::history::session_access::chat::settled_run_overlay_reconciliation
