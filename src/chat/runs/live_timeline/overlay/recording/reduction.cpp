/*
 * Shrinks a stored overlay in memory by two filters, then writes it back only if something went,
 * guarded by the revision that was loaded. Two loops nest here: the inner one holds the session's
 * lane and reloads when the write meets a Conflict, while the outer one starts over when the
 * active run changed. The run id read at the start therefore decides which rows survive, and it is
 * compared again before the write and before the result is handed out. Blocking repository calls
 * run off the coroutine's executor.
 */
#include "chat/runs/live_timeline/overlay/recording/reduction.hpp"

#include "agents/codex/turns/watched_threads/claims.hpp"
#include "chat/runs/live_timeline/overlay/recording/identity.hpp"
#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace tovalo::chat::runs::live_timeline::overlay::recording::reduction {

namespace {

using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayMarkerKind;
using platform::async::Task;
using presentation::models::timeline_blocks::ChatTimelineBlockOrigin;

// Posting to the coroutine's own executor puts the rest of it behind work already queued there, so
// a retry loop does not keep other coroutines from running.
Task<void> reduction_yield() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// The canonical rows come as a bare pointer, so the vector must outlive this coroutine; the caller
// keeps it in its own frame and awaits the call directly. Losing the expected run returns a
// Conflict, whereas a Conflict from the replace is handled inside the loop.
Task<Result<LiveTimelineOverlayWireSnapshot>> reduction_inner(std::shared_ptr<platform::shell::AppHandle> app,
                                                              LiveTimelineOverlayRepository repository,
                                                              std::string session_id, std::string timeline_target,
                                                              const std::vector<ChatTimelineBlock>* canonical_rows,
                                                              std::optional<std::string> current_run) {
    auto lane = persistence::live_timeline_overlay_mutation_lane(session_id);
    // Held until the coroutine returns, across every retry and yield below, so other users of this
    // lane wait for the whole reduction.
    auto held = co_await lane->lock();
    while (true) {
        CO_TRY(ensure_current_run_authority(session_id, current_run));
        auto pending = co_await platform::async::spawn_blocking(
            [repository, session_id] { return repository.pending_settled_run_reconciliation_runs(session_id); });
        if (!pending) co_return Err(std::move(pending).error());
        auto loaded = co_await platform::async::spawn_blocking(
            [repository, session_id, timeline_target] { return repository.load(session_id, timeline_target); });
        if (!loaded) co_return Err(std::move(loaded).error());

        // Run-scoped rows and rows shown by history go first; the second filter then works on what
        // is left.
        auto reduced = reduce_live_timeline_overlay(*app, *canonical_rows, loaded->blocks, session_id,
                                                    timeline_target, current_run);
        reduced = remove_pending_ephemeral_overlay_records(*app, std::move(reduced), session_id, timeline_target,
                                                           *pending, current_run);
        // An unchanged overlay is returned as loaded, without a write.
        if (reduced == loaded->blocks) {
            co_return db_utils::live_timeline_overlay_repository::into_wire_snapshot(std::move(*loaded));
        }

        // The run may have changed during the two awaited reads, and the filters relied on it, so
        // it is checked again just before the write.
        CO_TRY(ensure_current_run_authority(session_id, current_run));
        // Has to be computed before the closure below moves the reduced blocks away. Losing only
        // ephemeral rows leaves it false.
        const bool epoch_change = ordinary_rows_removed_count(loaded->blocks, reduced) > 0;
        auto replaced = co_await platform::async::spawn_blocking(
            [repository, session_id, timeline_target, revision = loaded->revision, reduced = std::move(reduced),
             epoch_change]() mutable {
                return repository.replace_after_canonical_handoff(session_id, timeline_target, revision,
                                                                  std::move(reduced), epoch_change);
            });
        if (replaced) co_return db_utils::live_timeline_overlay_repository::into_wire_snapshot(std::move(*replaced));
        // A Conflict means the loaded revision no longer holds, so the next pass reads pending
        // runs and overlay afresh; any other error ends the call.
        if (replaced.error().kind() != ErrorKind::Conflict) co_return Err(std::move(replaced).error());
        co_await reduction_yield();
    }
}

} // namespace

// Comparing sizes would not do: with before = {A} and after = {B} the sizes match, yet one row was
// removed. Ephemeral rows are skipped on both sides.
std::uint64_t ordinary_rows_removed_count(const std::vector<LiveTimelineOverlayBlock>& before,
                                          const std::vector<LiveTimelineOverlayBlock>& after) {
    // The keys are views into the blocks of the after list, which stays alive and unchanged during
    // the call.
    std::map<std::pair<std::string_view, std::string_view>, std::uint64_t> remaining;
    for (const auto& b : after) {
        if (identity::is_ephemeral_overlay_block(b)) continue;
        ++remaining[{b.settlement.canonical_thread_id, b.settlement.identity_key}];
    }
    std::uint64_t removed = 0;
    for (const auto& b : before) {
        if (identity::is_ephemeral_overlay_block(b)) continue;
        auto it = remaining.find({b.settlement.canonical_thread_id, b.settlement.identity_key});
        // Each match uses up one counterpart. With before = {A, A, B} and after = {A}, the first A
        // takes the count from 1 to 0, then the second A and B are counted, giving 2.
        if (it != remaining.end() && it->second > 0) {
            --it->second;
        } else {
            ++removed;
        }
    }
    return removed;
}

// Two empty values are equal, so expecting no run passes as long as no run is active.
Result<void> ensure_current_run_authority(std::string_view session_id, const std::optional<std::string>& expected_run_id) {
    if (registry::active_chat_run_id(session_id) != expected_run_id) {
        return Err(AppError::conflict(std::string(kActiveRunChangedText)));
    }
    return {};
}

// Works on its own copy of the blocks and keeps the order of the survivors. A row can go for
// either of two reasons: its run scope has ended, or history already shows it.
std::vector<LiveTimelineOverlayBlock> reduce_live_timeline_overlay(const platform::shell::AppHandle& app,
                                                                   const std::vector<ChatTimelineBlock>& canonical_rows,
                                                                   std::vector<LiveTimelineOverlayBlock> blocks,
                                                                   std::string_view session_id,
                                                                   std::string_view timeline_target,
                                                                   const std::optional<std::string>& current_run_id) {
    std::set<std::string, std::less<>> canonical_keys;
    for (const auto& row : canonical_rows) {
        // Only canonical rows prove that history has the record; a live row in the list must not
        // remove its own overlay copy.
        if (row.origin() != ChatTimelineBlockOrigin::Canonical) continue;
        canonical_keys.insert(db_utils::live_timeline_overlay_repository::live_timeline_overlay_identity_key(row.type(), row.id()));
    }
    std::erase_if(blocks, [&](const LiveTimelineOverlayBlock& b) {
        const auto& s = b.settlement;
        // Compaction markers are always tied to their run, but thinking placeholders and parent
        // mirror rows only while some run is current. With no current run, a placeholder of r1
        // skips this test, while a compaction marker of r1 goes unless a watched thread is
        // authorized for it.
        const bool scoped = s.marker_kind == LiveTimelineOverlayMarkerKind::ContextCompacting ||
                            (current_run_id && (identity::is_thinking_placeholder(s) || s.parent_progress_mirror));
        if (scoped) {
            // A scoped row without a run id cannot be matched to any run, so it goes.
            if (!s.run_id) return true;
            if (s.run_id != current_run_id &&
                !agents::codex::turns::watched_threads::watched_thread_timeline_is_authorized(
                    app, session_id, timeline_target, s.canonical_thread_id, *s.run_id)) {
                return true;
            }
        }
        // Reached by unscoped rows and by scoped rows that passed, so even a row of the current
        // run goes once history shows its key.
        return canonical_keys.contains(s.identity_key);
    });
    return blocks;
}

// Drops leftovers of runs whose settlement is still pending. Their ordinary rows stay, since this
// filter has no history to compare them with.
std::vector<LiveTimelineOverlayBlock> remove_pending_ephemeral_overlay_records(
    const platform::shell::AppHandle& app, std::vector<LiveTimelineOverlayBlock> blocks, std::string_view session_id,
    std::string_view timeline_target, const std::vector<std::string>& pending_run_ids,
    const std::optional<std::string>& current_run_id) {
    std::erase_if(blocks, [&](const LiveTimelineOverlayBlock& b) {
        const auto& run = b.settlement.run_id;
        if (!run || std::ranges::find(pending_run_ids, *run) == pending_run_ids.end()) return false;
        // The current run keeps its ephemeral rows even if it is listed as pending.
        if (run == current_run_id) return false;
        // Asks whether the watched thread is registered, not whether it is authorized as the
        // filter above does; keep the two checks apart.
        if (agents::codex::turns::watched_threads::watched_thread_timeline_is_registered(
                app, session_id, timeline_target, b.settlement.canonical_thread_id, *run)) {
            return false;
        }
        return identity::is_ephemeral_overlay_block(b);
    });
    return blocks;
}

// Repeats until the same run id is seen before and after the reduction. The canonical rows are not
// read again between attempts; only the run, the pending list and the overlay are.
Task<Result<ReconciledLiveOverlay>> reconcile_live_timeline_overlay_for_current_run(
    std::shared_ptr<platform::shell::AppHandle> app, LiveTimelineOverlayRepository repository, std::string session_id,
    std::string timeline_target, std::vector<ChatTimelineBlock> canonical_rows) {
    while (true) {
        auto before = registry::snapshot_active_chat_run(session_id);
        std::optional<std::string> current_run;
        if (before) current_run = before->run_id;
        auto overlay = co_await reduction_inner(app, repository, session_id, timeline_target, &canonical_rows, current_run);
        if (!overlay) {
            // A Conflict here covers the run changing under the reduction, so the next attempt
            // starts from a new run snapshot. The lane is free between attempts.
            if (overlay.error().kind() != ErrorKind::Conflict) co_return Err(std::move(overlay).error());
            co_await reduction_yield();
            continue;
        }
        auto after = registry::snapshot_active_chat_run(session_id);
        std::optional<std::string> after_run;
        if (after) after_run = after->run_id;
        // The run can still change after the reduction's last check. If r1 was active before and
        // r2 is now, the overlay was reduced for r1 and is redone for r2.
        if (after_run != current_run) {
            co_await reduction_yield();
            continue;
        }
        // Hands out the later snapshot, so the run's details are as recent as its id.
        co_return ReconciledLiveOverlay{std::move(*overlay), std::move(after)};
    }
}

} // namespace tovalo::chat::runs::live_timeline::overlay::recording::reduction
