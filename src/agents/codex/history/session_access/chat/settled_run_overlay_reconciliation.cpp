/*
 * Brings the stored live overlays of a settled run into line with the canonical rows found in the
 * app-server's history. Each timeline target of the session is handled in turn: collect the
 * identities its blocks ask for, scan the threads for them, reduce the overlay and commit it,
 * starting again from a fresh snapshot when the commit conflicts. Failures of a target are
 * gathered as texts, so the remaining targets still get their turn. The run's pending record gives
 * the right to do this work; it is checked before anything is listed and cleared only when no
 * failure was gathered.
 */
#include "agents/codex/history/session_access/chat/settled_run_overlay_reconciliation.hpp"

#include "agents/codex/history/timeline/protocol/reconciliation/exact_identities.hpp"
#include "agents/codex/turns/watched_threads/claims.hpp"
#include "chat/runs/live_timeline/overlay/recording/identity.hpp"
#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

namespace tovalo::agents::codex::history::session_access::chat::settled_run_overlay_reconciliation {

namespace {

using platform::async::Task;
namespace settled_run_overlay_settlement = ::tovalo::chat::runs::live_timeline::overlay::recording::settlement;
namespace settled_run_overlay_identity = ::tovalo::chat::runs::live_timeline::overlay::recording::identity;
namespace settled_run_overlay_persistence = ::tovalo::chat::runs::live_timeline::overlay::recording::persistence;

// A block without a run id belongs to no run and is passed over by each step here that filters by
// run.
bool settled_run_block_is_of_run(const LiveTimelineOverlayBlock& block, std::string_view run_id) {
    return block.settlement.run_id && *block.settlement.run_id == run_id;
}

// In first-seen order of the threads: the order is free, a stable one keeps
// the failure texts stable.
std::vector<std::pair<std::string, std::set<std::string, std::less<>>>> settled_run_requested_identities(
    const std::vector<LiveTimelineOverlayBlock>& blocks, std::string_view run_id) {
    std::vector<std::pair<std::string, std::set<std::string, std::less<>>>> requested;
    for (const auto& block : blocks) {
        if (!settled_run_block_is_of_run(block, run_id)) continue;
        // Rows that never outlive their run go without a canonical match.
        if (settled_run_overlay_identity::is_ephemeral_overlay_block(block)) continue;
        const auto& s = block.settlement;
        // A linear search over a vector keeps the first-seen order that a map would lose. Blocks
        // t2/a, t1/b, t2/a give t2 with {a}, then t1 with {b}; the repeated key disappears in the
        // set.
        auto thread = std::find_if(requested.begin(), requested.end(),
                                   [&](const auto& entry) { return entry.first == s.canonical_thread_id; });
        if (thread == requested.end()) {
            requested.emplace_back(s.canonical_thread_id, std::set<std::string, std::less<>>{});
            // Taken again because emplace_back may reallocate the vector and leave the old
            // iterator dangling.
            thread = std::prev(requested.end());
        }
        thread->second.insert(s.identity_key);
    }
    return requested;
}

// The run has nothing here, or only rows of a watched thread timeline that
// belongs to its follower.
bool settled_run_target_is_not_ours(const platform::shell::AppHandle& app,
                                    const std::vector<LiveTimelineOverlayBlock>& blocks, std::string_view session_id,
                                    std::string_view timeline_target, std::string_view run_id) {
    for (const auto& block : blocks) {
        if (!settled_run_block_is_of_run(block, run_id)) continue;
        // One row of the run without this authorization makes the whole target ours, even when its
        // other rows belong to a follower.
        if (!agents::codex::turns::watched_threads::watched_thread_timeline_is_authorized(
                app, session_id, timeline_target, block.settlement.canonical_thread_id, run_id)) {
            return false;
        }
    }
    // Also reached when no block is of the run, which ends the retry loop once a reload shows that
    // the run's rows are gone.
    return true;
}

Task<Result<LiveTimelineOverlaySnapshot>> settled_run_reload_target(LiveTimelineOverlayRepository repository,
                                                                    std::string session_id,
                                                                    std::string timeline_target) {
    // The lambda captures copies, so the blocking work does not reach into this coroutine's frame.
    auto loaded = co_await platform::async::spawn_blocking(
        [repository, session_id, timeline_target] { return repository.load(session_id, timeline_target); });
    co_return loaded;
}

} // namespace

// Callable only on an rvalue, as in std::move(outcome).ensure_complete(). The error gives the
// number of failures but the text of the first alone, so read the list beforehand if the others
// matter.
Result<void> SettledRunOverlayReconciliation::ensure_complete() && {
    if (failures.empty()) return {};
    return Err(AppError::external_service_error(
        fmt::format("Settled-run live timeline overlay reconciliation had {} target or source failures; first "
                    "failure: {}",
                    failures.size(), failures.front())));
}

Task<SettledRunCanonicalScan> scan_settled_run_target_canonical_rows(
    std::vector<LiveTimelineOverlayBlock> blocks, std::shared_ptr<app_server::CodexAppServerClient> client,
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string session_id, std::string run_id,
    std::optional<std::string> project_directory) {
    // When the run has only ephemeral blocks this is empty: no thread is scanned and the result is
    // a success with no rows and nothing unresolved.
    auto requested = settled_run_requested_identities(blocks, run_id);
    SettledRunCanonicalRows rows;
    std::vector<std::string> failures;
    for (auto& [thread_id, keys] : requested) {
        auto found = co_await timeline::protocol::reconciliation::
            canonical_timeline_for_exact_identities_with_visibility_retries(
                client, settings, session_id, thread_id, project_directory, std::string(kSettledRunScanSourceLabel),
                keys);
        if (!found) {
            // The loop goes on after a failed thread, so one pass reports each thread that could
            // not be scanned.
            failures.push_back(fmt::format("exact-history source scan failed: {}", found.error().to_string()));
            continue;
        }
        // Summed over the threads: 2 unresolved in one and 1 in another give 3. Unresolved
        // identities are not a scan failure; the rows that were found still go on to the commit.
        rows.exact_unresolved_count += found->unresolved_count;
        for (const auto& key : found->found_identity_keys) rows.canonical_rows.emplace(thread_id, key);
    }
    // All or nothing: one failed thread discards the rows found in the others. Handed on, a
    // partial set would make the failed thread's rows look absent from the history.
    if (!failures.empty()) co_return SettledRunCanonicalScan{std::move(failures)};
    co_return SettledRunCanonicalScan{std::move(rows)};
}

Task<SettledRunTargetOutcome> reconcile_settled_run_target(
    std::shared_ptr<platform::shell::AppHandle> app, LiveTimelineOverlaySnapshot snapshot,
    std::shared_ptr<app_server::CodexAppServerClient> client, std::shared_ptr<db_utils::SettingsRepository> settings,
    LiveTimelineOverlayRepository repository, std::string session_id, std::string timeline_target,
    std::string run_id, std::optional<std::string> project_directory) {
    // Counts from 1, so the limit is the number of commits tried. With a limit of 3, the third
    // conflict returns a failure without another reload.
    for (int attempt = 1;; ++attempt) {
        // Asked again on each attempt, since a reload may have changed the blocks. A target that
        // is not ours counts as reconciled and does not hold back the clearing of the pending
        // record.
        if (settled_run_target_is_not_ours(*app, snapshot.blocks, session_id, timeline_target, run_id)) {
            co_return SettledRunTargetReconciled{};
        }
        auto scanned = co_await scan_settled_run_target_canonical_rows(snapshot.blocks, client, settings, session_id,
                                                                       run_id, project_directory);
        // A failed scan ends the target at once; the retries of this loop are for commit conflicts
        // only.
        if (auto* failures = std::get_if<std::vector<std::string>>(&scanned)) {
            co_return SettledRunTargetFailed{std::move(*failures)};
        }
        auto rows = std::get<SettledRunCanonicalRows>(std::move(scanned));
        // The kept rows of the run are counted on this snapshot; the commit
        // stores exactly this reduction or nothing.
        const auto kept = settled_run_overlay_settlement::reduce_settled_run_overlay_with_authority(
                              *app, rows.canonical_rows, snapshot.blocks, session_id, timeline_target, run_id,
                              settled_run_overlay_settlement::SettledRunOverlayAuthority::PendingRestartRepair)
                              .unresolved_count;
        // Moves the canonical rows away, so the reduction above has to read them first. The
        // unresolved count is a separate member and can still be used afterwards.
        auto committed = co_await settled_run_overlay_settlement::reconcile_pending_settled_run_overlay(
            app, repository, session_id, timeline_target, run_id, snapshot, std::move(rows.canonical_rows));
        if (committed) {
            co_return SettledRunTargetReconciled{rows.exact_unresolved_count, kept};
        }
        // Only a conflict with attempts left goes round again; any other error ends the target.
        if (committed.error().kind() != ErrorKind::Conflict || attempt >= kSettledRunTargetCommitAttempts) {
            co_return SettledRunTargetFailed{
                {fmt::format("settled-run overlay commit failed: {}", committed.error().to_string())}};
        }
        // The next attempt scans and reduces what is stored now, not the snapshot the commit
        // turned down.
        auto reloaded = co_await settled_run_reload_target(repository, session_id, timeline_target);
        if (!reloaded) {
            co_return SettledRunTargetFailed{
                {fmt::format("settled-run overlay reload failed: {}", reloaded.error().to_string())}};
        }
        snapshot = std::move(*reloaded);
        co_await platform::async::sleep(platform::async::Duration::zero());
    }
}

Task<Result<void>> ensure_settled_run_reconciliation_authority(LiveTimelineOverlayRepository repository,
                                                               std::string session_id, std::string run_id) {
    // Every overlay write that began before this call is stored first.
    co_await settled_run_overlay_persistence::drain_live_timeline_overlay_writers(session_id);
    auto pending = co_await platform::async::spawn_blocking([repository, session_id, run_id] {
        return repository.has_pending_settled_run_reconciliation(session_id, run_id);
    });
    if (!pending) co_return Err(std::move(pending).error());
    // A missing record is reported as a conflict, which keeps it apart from a lookup that failed.
    // The caller stops on either before touching an overlay.
    if (!*pending) co_return Err(AppError::conflict(std::string(kNoPendingCleanupJournalText)));
    co_return Result<void>{};
}

Task<Result<SettledRunOverlayReconciliation>> reconcile_settled_run_overlays_from_server(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<app_server::CodexAppServerClient> client,
    std::shared_ptr<db_utils::SettingsRepository> settings, std::optional<std::string> project_directory,
    std::string session_id, std::string run_id) {
    LiveTimelineOverlayRepository repository(settings->pool());
    // Has to come before the listing: it waits for the overlay writers, so the snapshots read next
    // include what they stored.
    auto authority = co_await ensure_settled_run_reconciliation_authority(repository, session_id, run_id);
    if (!authority) co_return Err(std::move(authority).error());
    auto listed = co_await platform::async::spawn_blocking(
        [repository, session_id] { return repository.list_session_snapshots(session_id); });
    if (!listed) co_return Err(std::move(listed).error());

    SettledRunOverlayReconciliation outcome;
    // The list covers the whole session, targets without rows of this run included; those are
    // sorted out in reconcile_settled_run_target.
    for (auto& [timeline_target, snapshot] : *listed) {
        auto target_outcome =
            co_await reconcile_settled_run_target(app, std::move(snapshot), client, settings, repository, session_id,
                                                  timeline_target, run_id, project_directory);
        if (auto* reconciled = std::get_if<SettledRunTargetReconciled>(&target_outcome)) {
            // A committed target is complete only when both counts are 0. With 2 and 0 its
            // reduction stays stored, but the text added below keeps the pending record in place.
            if (reconciled->exact_unresolved_count == 0 && reconciled->reduction_unresolved_count == 0) continue;
            outcome.failures.push_back(fmt::format(
                "settled-run overlay reconciliation incomplete: exact_unresolved_count={} reduction_unresolved_count={}",
                reconciled->exact_unresolved_count, reconciled->reduction_unresolved_count));
            continue;
        }
        auto& failed = std::get<SettledRunTargetFailed>(target_outcome);
        // One target can add several texts, one for each thread whose scan failed.
        for (auto& text : failed.failures) outcome.failures.push_back(std::move(text));
    }
    // Also true when the session has no snapshots, so a run with nothing to repair has its record
    // cleared as well.
    if (outcome.failures.empty()) {
        auto cleared = co_await platform::async::spawn_blocking([repository, session_id, run_id] {
            return repository.clear_pending_settled_run_reconciliation(session_id, run_id);
        });
        if (!cleared) co_return Err(std::move(cleared).error());
    }
    // Target failures come back inside a successful result, while a failed authority check,
    // listing or clearing is returned as an error. A caller has to look at both, for instance
    // through ensure_complete.
    co_return outcome;
}

} // namespace tovalo::agents::codex::history::session_access::chat::settled_run_overlay_reconciliation
