/*
 * Removes saved overlay blocks of a target once the canonical history is shown to hold the same
 * rows. The repair loads the overlay, picks candidate blocks and asks the history for their
 * identity keys, all without holding the locks that commit takes. The commit then takes those
 * locks, reloads the overlay and drops only blocks that are unchanged since the scan, proven and
 * still candidates. A result of true means nothing is left to do, false means the work is
 * incomplete or was overtaken, and errors from loading, scanning or writing are passed on.
 */
#include "agents/codex/history/timeline/protocol/restart_reconciliation/legacy/legacy.hpp"

#include "agents/codex/history/timeline/protocol/reconciliation/exact_identities.hpp"
#include "agents/codex/turns/watched_threads/claims.hpp"
#include "chat/runs/live_timeline/overlay/recording/identity.hpp"
#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"

namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::legacy {

using platform::async::Task;

// Decides whether a block may be removed at all. It is asked again at commit time, so its answer
// must depend on current state and not on what the scan saw.
bool is_legacy_ordinary_candidate(const platform::shell::AppHandle& app, const LiveTimelineOverlayBlock& block,
                                  std::string_view session_id, std::string_view timeline_target_id,
                                  const std::optional<std::string>& active_run_id) {
    const auto& s = block.settlement;
    // Thinking placeholders, compaction markers, approval rows and parent
    // progress mirrors never stand for a saved row.
    if (chat::runs::live_timeline::overlay::recording::identity::is_ephemeral_overlay_block(block)) return false;
    // With block run "r1", an active "r1" excludes the block, while an active "r2" or no active
    // run lets it go on to the last check. A block without a run id goes on only when some run is
    // active.
    if (!s.run_id && !active_run_id) return false;
    if (s.run_id && active_run_id && *s.run_id == *active_run_id) return false;
    // A registered watch on the block's thread also rules it out.
    return !turns::watched_threads::watched_thread_timeline_is_registered(
        app, session_id, timeline_target_id, s.canonical_thread_id, s.run_id ? std::string_view(*s.run_id) : "");
}

// Collects bare identity keys without their thread. Blocks of different threads can share a key,
// so later steps pair it with the thread id and check each block again.
LegacyIdentityKeys legacy_ordinary_candidate_keys(const platform::shell::AppHandle& app,
                                                  const std::vector<LiveTimelineOverlayBlock>& blocks,
                                                  std::string_view session_id, std::string_view timeline_target_id,
                                                  const std::optional<std::string>& active_run_id) {
    LegacyIdentityKeys keys;
    for (const auto& block : blocks) {
        if (is_legacy_ordinary_candidate(app, block, session_id, timeline_target_id, active_run_id)) {
            keys.insert(block.settlement.identity_key);
        }
    }
    return keys;
}

// Keeps the blocks as they looked at scan time, so the commit can tell whether one has changed
// since. It takes the vector by value and moves the chosen blocks out of it.
LegacyScannedBlocks legacy_scanned_blocks(std::vector<LiveTimelineOverlayBlock> blocks,
                                          const LegacyIdentityKeys& candidate_keys) {
    LegacyScannedBlocks scanned;
    if (candidate_keys.empty()) return scanned;
    for (auto& block : blocks) {
        if (!candidate_keys.contains(block.settlement.identity_key)) continue;
        // The key copies its two strings before the block is moved on the next line. If two blocks
        // share a key, the later one is kept for comparison.
        LegacyBlockKey key{block.settlement.canonical_thread_id, block.settlement.identity_key};
        scanned.insert_or_assign(std::move(key), std::move(block));
    }
    return scanned;
}

std::vector<LiveTimelineOverlayBlock> reduce_legacy_overlay_snapshot(
    const platform::shell::AppHandle& app, const std::vector<LiveTimelineOverlayBlock>& current,
    const LegacyScannedBlocks& scanned, const LegacyCanonicalProofs& proofs, std::string_view session_id,
    std::string_view timeline_target_id, const std::optional<std::string>& active_run_id) {
    std::vector<LiveTimelineOverlayBlock> kept;
    kept.reserve(current.size());
    for (const auto& block : current) {
        const LegacyBlockKey key{block.settlement.canonical_thread_id, block.settlement.identity_key};
        const auto seen = scanned.find(key);
        // All four tests must hold. A block that was rewritten during the scan no longer equals
        // its scanned copy and is kept, even if its key was proven, because the proof was gathered
        // for the older content.
        const bool removable = seen != scanned.end() && seen->second == block && proofs.proofs.contains(key) &&
                               is_legacy_ordinary_candidate(app, block, session_id, timeline_target_id, active_run_id);
        if (!removable) kept.push_back(block);
    }
    return kept;
}

// The parameters are references, so they must stay valid until the task finishes. The repair
// awaits it in place with values from its own frame.
Task<Result<LegacyCanonicalProofs>> legacy_canonical_blocks(const RestartOverlayRepairContext& context,
                                                            const std::vector<LiveTimelineOverlayBlock>& blocks,
                                                            const LegacyIdentityKeys& candidate_keys) {
    // Grouping by thread lets one scan answer for all candidate keys of a thread.
    std::map<std::string, LegacyIdentityKeys, std::less<>> by_thread;
    for (const auto& block : blocks) {
        if (candidate_keys.contains(block.settlement.identity_key)) {
            by_thread[block.settlement.canonical_thread_id].insert(block.settlement.identity_key);
        }
    }
    LegacyCanonicalProofs out;
    for (auto& [thread_id, keys] : by_thread) {
        auto scan = co_await reconciliation::canonical_timeline_for_exact_identities_with_visibility_retries(
            context.client, context.settings, context.session_id, thread_id, context.project_directory,
            std::string(kLegacyRestartRepairLabel), keys);
        // One failed scan ends the whole step, and proofs already gathered for earlier threads are
        // dropped with it.
        if (!scan) co_return Err(std::move(scan).error());
        for (const auto& key : keys) {
            // If thread "t1" was asked for "a" and "b" and only "a" was found, the proofs gain
            // ("t1", "a") and "b" becomes unresolved, which later keeps the repair from counting
            // as complete.
            if (scan->found_identity_keys.contains(key)) {
                out.proofs.emplace(thread_id, key);
            } else {
                out.unresolved.insert(key);
            }
        }
    }
    co_return out;
}

Task<Result<bool>> commit_legacy_overlay_after_scan(const RestartOverlayRepairContext& context,
                                                    LegacyCanonicalProofs proofs, LegacyScannedBlocks scanned,
                                                    std::optional<std::string> active_run_id) {
    // The start and cancel scope, the history source boundary and the overlay lane are taken in
    // this order and held until the coroutine ends. Other code that needs several of them has to
    // use the same order to avoid a deadlock.
    auto scope = co_await chat::runs::registry::lock_outbox_start_cancel_scope(context.session_id);
    auto boundary = co_await lock_restart_history_source_boundary(context.session_id);
    auto lane = chat::runs::live_timeline::overlay::recording::persistence::live_timeline_overlay_mutation_lane(
        context.session_id);
    auto in_lane = co_await lane->lock();

    // The overlay is read again under the locks, because the first load ran without them. The
    // lambda owns copies of all it uses, so it does not depend on this frame.
    auto overlays = context.overlays;
    auto reloaded = co_await platform::async::spawn_blocking(
        [overlays, session = context.session_id, target = context.timeline_target_id] {
            return overlays.load(session, target);
        });
    if (!reloaded) co_return Err(std::move(reloaded).error());
    auto kept = reduce_legacy_overlay_snapshot(*context.app, reloaded->blocks, scanned, proofs, context.session_id,
                                               context.timeline_target_id, active_run_id);
    // A run that started or ended since the scan makes the candidate rules stale.
    if (chat::runs::registry::active_chat_run_id(context.session_id) != active_run_id) co_return false;
    // The repair may have lost its ownership while it scanned or waited for the locks, and it must
    // not write after that.
    if (!context.still_owned()) co_return false;

    // True requires that every key was found and that no kept block is still a candidate. A block
    // added or changed since the scan therefore makes the result false even when all scanned keys
    // were proven.
    bool complete = proofs.unresolved.empty();
    for (const auto& block : kept) {
        if (!complete) break;
        complete = !is_legacy_ordinary_candidate(*context.app, block, context.session_id, context.timeline_target_id,
                                                 active_run_id);
    }
    // The reduction keeps order and content, so equality means nothing was removed and the write
    // can be skipped.
    if (kept == reloaded->blocks) co_return complete;

    // Passes on the revision of the reload, so the store can refuse the write if the overlay has
    // moved on. The kept blocks may be moved here because the completeness check and the
    // comparison are done with them.
    auto written = co_await platform::async::spawn_blocking(
        [overlays, session = context.session_id, target = context.timeline_target_id,
         revision = reloaded->revision, blocks = std::move(kept)]() mutable {
            return overlays.replace_after_canonical_handoff(session, target, revision, std::move(blocks), true);
        });
    if (written) co_return complete;
    // A conflict means another write came first, which is reported as incomplete and not as an
    // error.
    if (written.error().kind() == ErrorKind::Conflict) co_return false;
    co_return Err(std::move(written).error());
}

// Takes the context by value, so it lives in this coroutine's frame while the awaited steps refer
// to it.
Task<Result<bool>> repair_legacy_overlay_for_opened_target(RestartOverlayRepairContext context) {
    auto overlays = context.overlays;
    auto loaded = co_await platform::async::spawn_blocking(
        [overlays, session = context.session_id, target = context.timeline_target_id] {
            return overlays.load(session, target);
        });
    if (!loaded) co_return Err(std::move(loaded).error());
    // This one reading is used for choosing candidates and again at commit, where a different
    // active run makes the result false.
    std::optional<std::string> active_run_id = chat::runs::registry::active_chat_run_id(context.session_id);

    auto candidates = legacy_ordinary_candidate_keys(*context.app, loaded->blocks, context.session_id,
                                                     context.timeline_target_id, active_run_id);
    // Without candidates there is nothing to prove, so neither the history scan nor the locks are
    // needed.
    if (candidates.empty()) co_return true;
    auto proofs = co_await legacy_canonical_blocks(context, loaded->blocks, candidates);
    if (!proofs) co_return Err(std::move(proofs).error());
    // Has to come after the history scan, which still reads the loaded blocks that are moved away
    // here.
    auto scanned = legacy_scanned_blocks(std::move(loaded->blocks), candidates);
    auto committed = co_await commit_legacy_overlay_after_scan(context, std::move(*proofs), std::move(scanned),
                                                               std::move(active_run_id));
    co_return committed;
}

} // namespace tovalo::agents::codex::history::timeline::protocol::restart_reconciliation::legacy
