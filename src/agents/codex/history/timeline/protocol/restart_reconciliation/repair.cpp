/*
 * Starts a restart overlay repair in the background and carries it to its end. Scheduling checks
 * the observed history source and registers the repair under the source boundary, then spawns a
 * task that owns all its inputs. The task waits for a permit, checks that its generation still
 * owns the target, leases an app server and runs the pending stage, then the legacy one. The key
 * and generation tie these steps together: they decide whether a waiting repair may still work and
 * which registration its end applies to.
 */
#include "agents/codex/history/timeline/protocol/restart_reconciliation/repair.hpp"

#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation/legacy/legacy.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation/pending/pending.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"

#include <mutex>

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation {

using platform::async::Task;

namespace {

#ifdef TOVALO_TEST_SEAMS
struct RepairTaskEndHookSlot {
    std::mutex mutex;
    RestartOverlayRepairTaskEndHook hook;
};

RepairTaskEndHookSlot& repair_task_end_hook_slot() {
    // Allocated once and never destroyed, so a task that ends during process exit can still lock
    // the mutex.
    static auto* slot = new RepairTaskEndHookSlot();
    return *slot;
}

void report_repair_task_end(const RepairingTimelineTarget& key, RestartOverlayRepairTaskOutcome outcome) {
    // The hook is copied under the lock and called after it is released, so a hook may itself
    // replace the hook without deadlocking on the mutex.
    RestartOverlayRepairTaskEndHook hook;
    {
        std::lock_guard lock(repair_task_end_hook_slot().mutex);
        hook = repair_task_end_hook_slot().hook;
    }
    if (hook) hook(key, outcome);
}
#endif

// Everything a detached task needs, held by value or shared pointer, because the window build that
// scheduled it may be gone before it runs.
struct RepairTaskInputs {
    std::shared_ptr<platform::shell::AppHandle> app;
    std::shared_ptr<const RestartOverlayRepairSessionLease> lease;
    RepairingTimelineTarget key;
    std::uint64_t generation = kRestartOverlayRepairNotStarted;
    auth::owned_runtime::AppOwnedCodexRuntime runtime;
    std::optional<std::string> project_directory;
    std::optional<std::string> active_run_id;
    std::shared_ptr<db_utils::SettingsRepository> settings;
};

// Owns every input: they are all released when this frame ends, before the
// caller reports the end.
Task<RestartOverlayRepairTaskOutcome> run_restart_overlay_repair(RepairTaskInputs inputs) {
    // The permit lives in this frame, so it is held through both stages and the completion step,
    // not just the start.
    auto permit = co_await restart_overlay_repair_permits()->acquire();
    if (!permit) {
        // Without a permit no work follows, so the registration is removed here; otherwise it
        // would outlive the task.
        remove_restart_overlay_repair_if_owned(inputs.key, inputs.generation);
        LOG_WARN(kRestartReconciliationLogTarget, "Restart timeline repair admission semaphore is closed");
        co_return RestartOverlayRepairTaskOutcome::SemaphoreClosed;
    }
    if (!restart_overlay_repair_is_owned(*inputs.lease, inputs.key, inputs.generation)) {
        // Superseded while it waited: a newer repair or a history source change.
        remove_restart_overlay_repair_if_owned(inputs.key, inputs.generation);
        co_return RestartOverlayRepairTaskOutcome::Superseded;
    }

    // A placeholder that both branches below overwrite. It sits outside the block so that the
    // result survives the app-server lease.
    Result<bool> repaired = false;
    {
        auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
            app_server::registry::codex_app_server_registry(*inputs.app), inputs.runtime);
        if (!leased) {
            repaired = Err(std::move(leased).error());
        } else {
            RestartOverlayRepairContext context{
                .app = inputs.app,
                .client = leased->client,
                .settings = inputs.settings,
                .overlays = db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository(
                    inputs.settings->pool()),
                .session_id = inputs.key.base_session_id,
                .timeline_target_id = inputs.key.timeline_target_id,
                .lease = inputs.lease,
                .key = inputs.key,
                .project_directory = inputs.project_directory,
                .generation = inputs.generation,
            };
            repaired = co_await repair_restart_overlay_for_opened_target(std::move(context), inputs.active_run_id);
        }
        // The app-server lease ends here, as soon as the repair returned.
    }

    // The first test asks whether the repair succeeded, the second whether it finished; a Result
    // holding false is a success that remains incomplete.
    const bool complete = repaired && *repaired;
    // Runs after a failure too, with complete false, so that an error also reaches the repair's
    // bookkeeping.
    const bool ended_ownership =
        complete_restart_overlay_repair(*inputs.lease, inputs.key, inputs.generation, complete);
    if (!repaired) {
        LOG_WARN(kRestartReconciliationLogTarget,
                 "Could not repair restart timeline overlay: session='{}' target='{}' error={}",
                 inputs.key.base_session_id, inputs.key.timeline_target_id, repaired.error().to_string());
        co_return RestartOverlayRepairTaskOutcome::Failed;
    }
    if (!complete) {
        // The warning depends on this call having ended the ownership; a repair that had already
        // lost it finishes quietly.
        if (ended_ownership) {
            LOG_WARN(kRestartReconciliationLogTarget,
                     "Restart timeline overlay repair remains incomplete: session='{}' target='{}'",
                     inputs.key.base_session_id, inputs.key.timeline_target_id);
        }
        co_return RestartOverlayRepairTaskOutcome::Incomplete;
    }
    co_return RestartOverlayRepairTaskOutcome::Complete;
}

Task<void> restart_overlay_repair_task(RepairTaskInputs inputs) {
    // Copied before the inputs are moved away, since the report needs the key after they are
    // released.
    [[maybe_unused]] const RepairingTimelineTarget key = inputs.key;
    [[maybe_unused]] const RestartOverlayRepairTaskOutcome end = co_await run_restart_overlay_repair(std::move(inputs));
#ifdef TOVALO_TEST_SEAMS
    report_repair_task_end(key, end);
#endif
}

} // namespace

Task<Result<bool>> repair_restart_overlay_for_opened_target(RestartOverlayRepairContext context,
                                                            std::optional<std::string> active_run_id) {
    // This stage gets a copy of the context because the legacy stage still needs it; the last use
    // may move it.
    auto pending_done = co_await pending::repair_pending_settled_run_overlays(context, std::move(active_run_id));
    if (!pending_done) co_return Err(std::move(pending_done).error());
    auto legacy_done = co_await legacy::repair_legacy_overlay_for_opened_target(std::move(context));
    if (!legacy_done) co_return Err(std::move(legacy_done).error());
    // Both must be true: a complete legacy stage does not make up for a pending run that is still
    // waiting.
    co_return *pending_done && *legacy_done;
}

Task<bool> schedule_restart_overlay_repair_for_opened_target(
    std::shared_ptr<platform::shell::AppHandle> app, RestartOverlayRepairSessionLease lease, std::string session_id,
    std::string timeline_target_id, std::string history_source_token,
    auth::owned_runtime::AppOwnedCodexRuntime runtime, std::optional<std::string> project_directory,
    std::optional<std::string> active_run_id, std::shared_ptr<db_utils::SettingsRepository> settings) {
    // Read before the boundary is locked, so the database access does not hold it up. The answer
    // makes begin_restart_overlay_repair start with force set while clean-ups are outstanding.
    const bool force = co_await pending::pending_cleanup_needs_retry(settings, session_id, active_run_id);

    RepairingTimelineTarget key{lease.base_session_id(), timeline_target_id, history_source_token};
    RestartOverlayRepairBegin begun;
    {
        // The token comparison and the registration share one hold of the boundary, so a source
        // change that takes the same lock cannot fall between them.
        auto boundary = co_await lock_restart_history_source_boundary(session_id);
        // A newer observation, an eviction or a source change came in between.
        if (observed_restart_history_source(key.target()) != history_source_token) co_return false;
        begun = begin_restart_overlay_repair(lease, key, force);
    }
    if (!begun.started) co_return false;
    // The boundary has been released by now, so ownership is checked once more before a task is
    // spawned.
    if (!restart_overlay_repair_is_owned(lease, key, begun.generation)) co_return false;

    // The key was built from the lease beforehand, as the lease is moved away here. The task is
    // not awaited, so true means started, not repaired.
    platform::async::spawn(restart_overlay_repair_task(RepairTaskInputs{
        .app = std::move(app),
        .lease = std::make_shared<const RestartOverlayRepairSessionLease>(std::move(lease)),
        .key = std::move(key),
        .generation = begun.generation,
        .runtime = std::move(runtime),
        .project_directory = std::move(project_directory),
        .active_run_id = std::move(active_run_id),
        .settings = std::move(settings),
    }));
    co_return true;
}

#ifdef TOVALO_TEST_SEAMS
RestartOverlayRepairTaskEndHook restart_overlay_repair_task_end_hook_for_tests(RestartOverlayRepairTaskEndHook hook) {
    std::lock_guard lock(repair_task_end_hook_slot().mutex);
    return std::exchange(repair_task_end_hook_slot().hook, std::move(hook));
}
#endif

} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation
