// Scheduling and running the restart overlay repair. A chat window built for
// a timeline target decides whether its overlay needs a repair and starts one
// in the background, never waiting for it; at most two repairs work at once.
// A repair settles the session's pending clean-ups first, then the opened
// target's legacy rows; only a complete one marks the target repaired.
#pragma once

#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation/repair_context.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation {

// Runs inside the window build, after its observation; true when a repair
// task was started. The lease is the window's: it moves into the task, or is
// dropped here when nothing is scheduled.
platform::async::Task<bool> schedule_restart_overlay_repair_for_opened_target(
    std::shared_ptr<platform::shell::AppHandle> app, RestartOverlayRepairSessionLease lease, std::string session_id,
    std::string timeline_target_id, std::string history_source_token,
    auth::owned_runtime::AppOwnedCodexRuntime runtime, std::optional<std::string> project_directory,
    std::optional<std::string> active_run_id, std::shared_ptr<db_utils::SettingsRepository> settings);

// Both stages; true when both are complete. The legacy stage runs even when
// the pending one was incomplete, never after it failed.
platform::async::Task<Result<bool>> repair_restart_overlay_for_opened_target(
    RestartOverlayRepairContext context, std::optional<std::string> active_run_id);

// How a repair task ended.
enum class RestartOverlayRepairTaskOutcome : std::uint8_t { SemaphoreClosed, Superseded, Failed, Incomplete, Complete };

#ifdef TOVALO_TEST_SEAMS
// Called when a repair task has ended, after it gave back its permit and its
// lease. Null removes the hook; answers the hook replaced.
using RestartOverlayRepairTaskEndHook =
    std::function<void(const RepairingTimelineTarget& key, RestartOverlayRepairTaskOutcome outcome)>;
RestartOverlayRepairTaskEndHook restart_overlay_repair_task_end_hook_for_tests(RestartOverlayRepairTaskEndHook hook);
#endif

} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation
