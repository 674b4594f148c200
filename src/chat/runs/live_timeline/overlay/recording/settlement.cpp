/*
 * Takes a finished run's rows out of an overlay snapshot supplied by the caller, and writes the
 * rest back against that snapshot's revision. The kind of authority chosen by the caller decides
 * both what proves the right to settle and whether rows of watched threads are touched. Control
 * runs from an authority check to the lane, a second check, the in-memory reduction and one
 * replace. Nothing is reloaded or retried here, so after a stale revision the caller has to come
 * back with a new snapshot.
 */
#include "chat/runs/live_timeline/overlay/recording/settlement.hpp"

#include "agents/codex/turns/watched_threads/claims.hpp"
#include "chat/runs/live_timeline/overlay/recording/identity.hpp"
#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"
#include "chat/runs/live_timeline/overlay/recording/reduction.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"

namespace tovalo::chat::runs::live_timeline::overlay::recording::settlement {

namespace {

using platform::async::Task;

// Turns a plain "no" into a Conflict error, so callers have a single failure path; an error from
// the check itself passes through unchanged.
Task<Result<void>> settlement_require_authority(std::shared_ptr<platform::shell::AppHandle> app,
                                                LiveTimelineOverlayRepository repository, std::string session_id,
                                                std::string timeline_target, std::string run_id,
                                                SettledRunOverlayAuthority authority) {
    auto current = co_await settled_run_overlay_authority_is_current(std::move(app), std::move(repository),
                                                                     std::move(session_id), std::move(timeline_target),
                                                                     std::move(run_id), authority);
    if (!current) co_return Err(std::move(current).error());
    if (!*current) co_return Err(AppError::conflict(std::string(kLostFinalizingAuthorityText)));
    co_return Result<void>{};
}

} // namespace

std::string_view source_name(SettledRunOverlayAuthority authority) {
    switch (authority) {
    case SettledRunOverlayAuthority::NormalFinalization: return "normal-finalization";
    case SettledRunOverlayAuthority::PendingRestartRepair: return "pending-restart-repair";
    case SettledRunOverlayAuthority::WatchedChildFinalization: return "watched-child-finalization";
    }
    // Reached only by a value outside the enumerators, which then gets the normal label in the
    // log.
    return "normal-finalization";
}

// Example for run r1: a row of r2 is kept, an ephemeral row of r1 goes, a message of r1 found in
// history goes, and a message of r1 not found there is kept and counted, so the unresolved count
// is 1. Input order is kept.
SettledRunOverlayReduction reduce_settled_run_overlay_with_authority(const platform::shell::AppHandle& app,
                                                                     const CanonicalRowKeys& canonical_keys,
                                                                     const std::vector<LiveTimelineOverlayBlock>& blocks,
                                                                     std::string_view session_id,
                                                                     std::string_view timeline_target,
                                                                     std::string_view run_id,
                                                                     SettledRunOverlayAuthority authority) {
    SettledRunOverlayReduction out;
    for (const auto& block : blocks) {
        const auto& s = block.settlement;
        // Rows of other runs, and rows without a run id, are not this settlement's business: they
        // stay and are not counted as unresolved.
        if (!s.run_id || *s.run_id != run_id) {
            out.blocks.push_back(block);
            continue;
        }
        // A registered watched thread still owns its rows, so a parent's settlement leaves them
        // alone and uncounted. The child's own finalization skips this test, as it would otherwise
        // keep the very rows it came to settle.
        if (authority != SettledRunOverlayAuthority::WatchedChildFinalization &&
            agents::codex::turns::watched_threads::watched_thread_timeline_is_registered(
                app, session_id, timeline_target, s.canonical_thread_id, run_id)) {
            out.blocks.push_back(block);
            continue;
        }
        // Tested before history, because an ephemeral row goes whether or not history has a
        // matching key.
        if (identity::is_ephemeral_overlay_block(block)) continue;
        // Both halves must match: the same identity key saved under another canonical thread does
        // not settle this row.
        if (canonical_keys.contains(std::pair(s.canonical_thread_id, s.identity_key))) continue;
        // Dropping a row that history lacks would make it vanish from the timeline, so it stays in
        // the overlay.
        out.blocks.push_back(block);
        ++out.unresolved_count;
    }
    return out;
}

// False means the authority is gone; an error means the question could not be answered.
Task<Result<bool>> settled_run_overlay_authority_is_current(std::shared_ptr<platform::shell::AppHandle> app,
                                                            LiveTimelineOverlayRepository repository,
                                                            std::string session_id, std::string timeline_target,
                                                            std::string run_id, SettledRunOverlayAuthority authority) {
    switch (authority) {
    case SettledRunOverlayAuthority::NormalFinalization: {
        auto active = registry::active_chat_run_id(session_id);
        // Being active is not enough: until the run is finalizing it may still be producing rows.
        co_return active == run_id && registry::chat_run_is_finalizing(session_id, run_id);
    }
    case SettledRunOverlayAuthority::PendingRestartRepair: {
        // A run that is active but not finalizing is still at work, so it is refused without
        // asking the repository. In the other cases, such as a run the registry no longer has as
        // active, the stored marker decides.
        if (registry::active_chat_run_id(session_id) == run_id && !registry::chat_run_is_finalizing(session_id, run_id)) {
            co_return false;
        }
        auto marker = co_await platform::async::spawn_blocking([repository, session_id, run_id] {
            return repository.has_pending_settled_run_reconciliation(session_id, run_id);
        });
        // Returned as it came, so a repository error is not mistaken for a missing marker.
        co_return marker;
    }
    case SettledRunOverlayAuthority::WatchedChildFinalization:
        // The target is passed twice because a child's timeline is addressed here by its canonical
        // thread id.
        co_return agents::codex::turns::watched_threads::watched_thread_timeline_is_authorized(
            *app, session_id, timeline_target, timeline_target, run_id);
    }
    // A value outside the enumerators gives no authority.
    co_return false;
}

// The snapshot was read before the lane was taken, so the lane alone does not prove it is current;
// the revision passed to the replace does. The canonical keys should belong to the same timeline
// target, since they decide which rows are dropped.
Task<Result<LiveTimelineOverlaySnapshot>> reconcile_finalizing_run_overlay_with_authority(
    std::shared_ptr<platform::shell::AppHandle> app, LiveTimelineOverlayRepository repository, std::string session_id,
    std::string timeline_target, std::string run_id, LiveTimelineOverlaySnapshot snapshot,
    CanonicalRowKeys canonical_keys, SettledRunOverlayAuthority authority) {
    // Failing here spares a writer without authority the wait for the lane. The arguments are
    // copied, not moved, because the second check and the write need them again.
    auto before_lane = co_await settlement_require_authority(app, repository, session_id, timeline_target, run_id,
                                                             authority);
    if (!before_lane) co_return Err(std::move(before_lane).error());
    auto lane = persistence::live_timeline_overlay_mutation_lane(session_id);
    // Stays held through the replace, until this coroutine ends.
    auto held = co_await lane->lock();
    // The authority may have gone while this writer waited for the lane.
    auto in_lane = co_await settlement_require_authority(app, repository, session_id, timeline_target, run_id, authority);
    if (!in_lane) co_return Err(std::move(in_lane).error());

    auto reduced = reduce_settled_run_overlay_with_authority(*app, canonical_keys, snapshot.blocks, session_id,
                                                             timeline_target, run_id, authority);
    // Unresolved rows do not stop the write: the rows that could be settled still go, and the log
    // tells how many remain.
    if (reduced.unresolved_count > 0) {
        LOG_ERROR(kSettlementLogTarget, "Settled-run overlay reconciliation incomplete: source={} unresolved_count={}",
                  source_name(authority), reduced.unresolved_count);
    }
    // Compares the full snapshot with the reduced list, so it must run before those blocks are
    // moved into the closure. It is true only when an ordinary row went, not when just ephemeral
    // ones did.
    const bool epoch_change = reduction::ordinary_rows_removed_count(snapshot.blocks, reduced.blocks) > 0;
    // Written even if the reduction removed nothing, so a stale revision is reported in that case
    // too.
    auto replaced = co_await platform::async::spawn_blocking(
        [repository, session_id, timeline_target, revision = snapshot.revision, blocks = std::move(reduced.blocks),
         epoch_change]() mutable {
            return repository.replace_after_canonical_handoff(session_id, timeline_target, revision, std::move(blocks),
                                                              epoch_change);
        });
    co_return replaced;
}

// Settles by the stored pending marker, so it also works for a run that is no longer active in the
// registry. Without the marker the call ends in a Conflict before anything is written.
Task<Result<LiveTimelineOverlaySnapshot>> reconcile_pending_settled_run_overlay(
    std::shared_ptr<platform::shell::AppHandle> app, LiveTimelineOverlayRepository repository, std::string session_id,
    std::string timeline_target, std::string run_id, LiveTimelineOverlaySnapshot snapshot,
    CanonicalRowKeys canonical_keys) {
    auto result = co_await reconcile_finalizing_run_overlay_with_authority(
        std::move(app), std::move(repository), std::move(session_id), std::move(timeline_target), std::move(run_id),
        std::move(snapshot), std::move(canonical_keys), SettledRunOverlayAuthority::PendingRestartRepair);
    co_return result;
}

} // namespace tovalo::chat::runs::live_timeline::overlay::recording::settlement
