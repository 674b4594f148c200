/*
 * Settles overlay rows of runs whose clean-up marker is still stored, using saved history as
 * proof. The stage reads the markers, collects row identities from the session's snapshots, scans
 * their threads, settles target by target and deletes a run's marker last. One
 * PendingCanonicalScans object passes through all runs and targets by reference, so an answer
 * obtained for one serves the others. Scans run before the locks are taken; settlement and marker
 * deletion run under the start/cancel scope and then the history source boundary, with ownership
 * checked again after both. An incomplete result leaves the marker in place for a later repair.
 */
#include "agents/codex/history/timeline/protocol/restart_reconciliation/pending/pending.hpp"

#include "agents/codex/history/timeline/protocol/reconciliation/exact_identities.hpp"
#include "chat/runs/live_timeline/overlay/recording/identity.hpp"
#include "chat/runs/live_timeline/overlay/recording/settlement.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <chrono>

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::pending {

using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository;
using platform::async::Task;
namespace overlay_settlement = chat::runs::live_timeline::overlay::recording::settlement;

namespace {

// Parameters are taken by value so that the coroutine frame owns them across the suspension; the
// closure holds copies of its own.
Task<Result<std::vector<std::string>>> pending_marker_runs(LiveTimelineOverlayRepository overlays,
                                                           std::string session_id) {
    auto runs = co_await platform::async::spawn_blocking([overlays, session_id] {
        return overlays.pending_settled_run_reconciliation_runs(session_id);
    });
    co_return runs;
}

Task<Result<db_utils::live_timeline_overlay_repository::OverlaySnapshotList>> pending_session_snapshots(
    LiveTimelineOverlayRepository overlays, std::string session_id) {
    auto listed = co_await platform::async::spawn_blocking(
        [overlays, session_id] { return overlays.list_session_snapshots(session_id); });
    co_return listed;
}

// Ephemeral rows count here too, although they are never scanned for. A target holding nothing
// else of the run still goes through settlement, with an empty identity map.
bool pending_snapshot_holds_run(const LiveTimelineOverlaySnapshot& snapshot, std::string_view run_id) {
    return std::ranges::any_of(snapshot.blocks,
                               [&](const auto& block) { return block.settlement.run_id == run_id; });
}

} // namespace

Task<bool> pending_cleanup_needs_retry(std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id,
                                       std::optional<std::string> active_run_id) {
    auto runs = co_await pending_marker_runs(LiveTimelineOverlayRepository(settings->pool()), session_id);
    if (!runs) {
        LOG_WARN(kPendingRepairLogTarget, "Could not read the pending timeline cleanup table: session='{}' error={}",
                 session_id, runs.error().to_string());
        co_return true;
    }
    // Without an active run any marker asks for a retry. With active run 'r1', markers {r1} answer
    // false and {r1, r2} answer true, because r1 cannot be settled while it runs.
    if (!active_run_id) co_return !runs->empty();
    co_return std::ranges::any_of(*runs, [&](const std::string& run) { return run != *active_run_id; });
}

void include_pending_identity_keys(PendingIdentityMap& identities, const LiveTimelineOverlaySnapshot& snapshot,
                                   const std::set<std::string, std::less<>>& run_ids) {
    if (snapshot.blocks.empty() || run_ids.empty()) return;
    for (const auto& block : snapshot.blocks) {
        const auto& s = block.settlement;
        if (!s.run_id || !run_ids.contains(*s.run_id)) continue;
        // Ephemeral rows never reach saved history; the settlement drops them anyway.
        if (chat::runs::live_timeline::overlay::recording::identity::is_ephemeral_overlay_block(block)) continue;
        // Keys gather in a set per thread, so a row that appears in several targets is asked for
        // once.
        identities[s.canonical_thread_id].insert(s.identity_key);
    }
}

// Brings the scans up to date for the given identities, one thread after another. The first failed
// scan ends the loop, but threads recorded before it keep their answers.
Task<Result<void>> extend_pending_scans(const RestartOverlayRepairContext& context, PendingCanonicalScans& scans,
                                        const PendingIdentityMap& identities) {
    for (const auto& [thread_id, keys] : identities) {
        auto request = scans.extend(thread_id, keys);
        // An empty request means that each wanted key was asked for earlier, whether it was found
        // or not, so the thread needs no scan.
        if (request.empty()) continue;
        auto scan = co_await reconciliation::canonical_timeline_for_exact_identities_with_visibility_retries(
            context.client, context.settings, context.session_id, thread_id, context.project_directory,
            std::string(kPendingRestartRepairLabel), request);
        if (!scan) co_return Err(std::move(scan).error());
        // Recorded only after a successful scan. Recording earlier would mark the keys as asked
        // without an answer, and they would stay unproven for the rest of the stage.
        scans.record(thread_id, request, scan->found_identity_keys);
    }
    co_return Result<void>{};
}

// The scan may ask for more than this run's rows, since extend adds the thread's pending keys, but
// the proofs returned cover only the identities of this run in this snapshot.
Task<Result<PendingProofSet>> pending_settled_run_canonical_blocks(const RestartOverlayRepairContext& context,
                                                                   PendingCanonicalScans& scans,
                                                                   const std::string& run_id,
                                                                   const LiveTimelineOverlaySnapshot& snapshot) {
    PendingIdentityMap identities;
    include_pending_identity_keys(identities, snapshot, {run_id});
    auto extended = co_await extend_pending_scans(context, scans, identities);
    if (!extended) co_return Err(std::move(extended).error());
    co_return scans.proofs_for(identities);
}

// Scans, locks, settles, and starts over with a reloaded snapshot on a Conflict. With three
// attempts, a Conflict in the first or second reloads, and one in the third is returned as the
// error.
Task<Result<bool>> repair_pending_settled_run_overlay_target(const RestartOverlayRepairContext& context,
                                                             PendingCanonicalScans& scans, std::string run_id,
                                                             std::string target_id,
                                                             LiveTimelineOverlaySnapshot snapshot) {
    for (int attempt = 1;; ++attempt) {
        // Also ends a retry early: the reloaded snapshot may no longer hold rows of the run.
        if (!pending_snapshot_holds_run(snapshot, run_id)) co_return true;
        auto proven = co_await pending_settled_run_canonical_blocks(context, scans, run_id, snapshot);
        if (!proven) co_return Err(std::move(proven).error());

        // Taken only now, so that the history scan above does not run under the locks. The marker
        // deletion below takes them in the same order; keep the two alike.
        auto scope = co_await chat::runs::registry::lock_outbox_start_cancel_scope(context.session_id);
        auto boundary = co_await lock_restart_history_source_boundary(context.session_id);
        // Ownership can be lost during the scan or while waiting for the locks, so it is checked
        // before the overlay is written. False reports the target as incomplete, not as failed.
        if (!context.still_owned()) co_return false;
        auto settled = co_await overlay_settlement::reconcile_pending_settled_run_overlay(
            context.app, context.overlays, context.session_id, target_id, run_id, snapshot, proven->proofs);
        if (settled) {
            // The stored overlay keeps exactly the run's rows the settlement
            // left: reducing it again counts the unresolved ones.
            const auto left = overlay_settlement::reduce_settled_run_overlay_with_authority(
                *context.app, proven->proofs, settled->blocks, context.session_id, target_id, run_id,
                overlay_settlement::SettledRunOverlayAuthority::PendingRestartRepair);
            // Both conditions are needed. If the run has keys {a, b} and history held only a,
            // all_proven is false and the target stays incomplete, whatever the unresolved count
            // says.
            co_return left.unresolved_count == 0 && proven->all_proven;
        }
        if (settled.error().kind() != ErrorKind::Conflict || attempt >= kPendingTargetAttempts) {
            co_return Err(std::move(settled).error());
        }
        auto overlays = context.overlays;
        auto reloaded = co_await platform::async::spawn_blocking(
            [overlays, session = context.session_id, target_id] { return overlays.load(session, target_id); });
        if (!reloaded) co_return Err(std::move(reloaded).error());
        // The next attempt computes identities from the fresh rows; keys already asked for are not
        // scanned again, so only new ones cost a scan.
        snapshot = std::move(*reloaded);
        // Lets the writer that won the race finish before the next attempt.
        co_await platform::async::sleep(std::chrono::milliseconds(0));
    }
}

Task<Result<bool>> repair_pending_settled_run_overlays(RestartOverlayRepairContext context,
                                                       std::optional<std::string> active_run_id) {
    auto runs = co_await pending_marker_runs(context.overlays, context.session_id);
    if (!runs) co_return Err(std::move(runs).error());
    std::set<std::string, std::less<>> settled_runs;
    for (const auto& run : *runs) {
        // An empty optional equals no string, so without an active run all markers are taken.
        if (run != active_run_id) settled_runs.insert(run);
    }
    db_utils::live_timeline_overlay_repository::OverlaySnapshotList first_listing;
    PendingIdentityMap initial;
    if (!settled_runs.empty()) {
        auto listed = co_await pending_session_snapshots(context.overlays, context.session_id);
        if (!listed) co_return Err(std::move(listed).error());
        first_listing = std::move(*listed);
        // Gathers the keys of all settled runs up front, which lets the first scan of a thread
        // answer for later runs too.
        for (const auto& [target, snapshot] : first_listing) include_pending_identity_keys(initial, snapshot, settled_runs);
    }
    PendingCanonicalScans scans(std::move(initial));
    bool complete = true;
    bool first_run = true;
    for (const auto& run_id : *runs) {
        if (!context.still_owned()) co_return false;
        if (run_id == active_run_id) {
            LOG_DEBUG(kPendingRepairLogTarget, "Pending settled-run overlay cleanup is waiting for current run '{}' to finish",
                      run_id);
            // The active run's marker stays, so the stage cannot be complete, but the other runs
            // are still worked on.
            complete = false;
            continue;
        }
        db_utils::live_timeline_overlay_repository::OverlaySnapshotList snapshots;
        if (first_run) {
            // The first run that is not the active one uses the listing already read. A skipped
            // active run does not use it up, because the flag changes only here.
            snapshots = std::move(first_listing);
            first_run = false;
        } else {
            // Settling an earlier run may have changed the same targets, so later runs need a
            // fresh listing.
            auto listed = co_await pending_session_snapshots(context.overlays, context.session_id);
            if (!listed) co_return Err(std::move(listed).error());
            snapshots = std::move(*listed);
        }
        // Starts true: a session without snapshots has nothing left to settle, and the marker can
        // go.
        bool run_complete = true;
        for (auto& [target_id, snapshot] : snapshots) {
            auto target_done = co_await repair_pending_settled_run_overlay_target(context, scans, run_id, target_id,
                                                                                 std::move(snapshot));
            // An error ends the whole stage; the markers of this run and of those after it stay.
            if (!target_done) co_return Err(std::move(target_done).error());
            // An incomplete target does not stop the loop, so the run's remaining targets are
            // still settled.
            run_complete = run_complete && *target_done;
        }
        if (!run_complete) {
            LOG_WARN(kPendingRepairLogTarget, "Pending settled-run overlay cleanup remains incomplete for run '{}'", run_id);
            complete = false;
            continue;
        }
        // The locks taken inside each target's repair ended with it, so the deletion takes them
        // anew and must check ownership again.
        auto scope = co_await chat::runs::registry::lock_outbox_start_cancel_scope(context.session_id);
        auto boundary = co_await lock_restart_history_source_boundary(context.session_id);
        if (!context.still_owned()) co_return false;
        auto overlays = context.overlays;
        auto cleared = co_await platform::async::spawn_blocking([overlays, session = context.session_id, run_id] {
            return overlays.clear_pending_settled_run_reconciliation(session, run_id);
        });
        if (!cleared) co_return Err(std::move(cleared).error());
    }
    co_return complete;
}

} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::pending
