/*
 * Brings the stored live overlay of a watched thread in line with its history when a turn ends. It
 * loads a snapshot of the overlay, collects the identity keys of the blocks that count, asks the
 * history which of them it holds and passes those, together with the same snapshot, to the overlay
 * settlement. A conflict there leads to a fresh snapshot and another attempt, up to a fixed limit.
 * Failing to reach the app server or to read history is only logged, and the settlement then runs
 * without canonical rows.
 */
#include "agents/codex/turns/watched_threads/settlement.hpp"

#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/history/timeline/protocol/reconciliation/exact_identities.hpp"
#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::turns::watched_threads::settlement {

namespace {

using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayMarkerKind;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot;
namespace overlay_settlement = chat::runs::live_timeline::overlay::recording::settlement;

// Picks the blocks whose identity is looked up in history; those turned down here still reach the
// settlement as part of the snapshot.
bool settlement_block_counts(const db_utils::live_timeline_overlay_repository::LiveTimelineOverlayBlock& block,
                             std::string_view thread_id) {
    const auto& s = block.settlement;
    if (!s.run_id || *s.run_id != thread_id) return false;
    // Both conditions are needed: a thinking block whose id has another prefix still counts.
    if (s.block_kind == "thinking" && s.block_id.starts_with("thinking-")) return false;
    if (s.marker_kind == LiveTimelineOverlayMarkerKind::ContextCompacting) return false;
    if (block.wire.is_object()) {
        // A null approval is treated like a missing one; any other value excludes the block.
        auto approval = block.wire.find("approval");
        if (approval != block.wire.end() && !approval->is_null()) return false;
    }
    return !s.parent_progress_mirror;
}

platform::async::Task<Result<LiveTimelineOverlaySnapshot>> load_watched_overlay(LiveTimelineOverlayRepository repository,
                                                                               std::string app_session_id,
                                                                               std::string thread_id) {
    // The load runs on a blocking worker, so the lambda captures copies and doesn't depend on this
    // coroutine's frame.
    auto loaded = co_await platform::async::spawn_blocking(
        [repository, app_session_id, thread_id] { return repository.load(app_session_id, thread_id); });
    co_return loaded;
}

} // namespace

std::set<std::string, std::less<>> watched_child_identity_keys(
    const std::vector<db_utils::live_timeline_overlay_repository::LiveTimelineOverlayBlock>& blocks,
    std::string_view thread_id) {
    // Being a set, it folds blocks with the same identity key into one lookup.
    std::set<std::string, std::less<>> keys;
    for (const auto& block : blocks) {
        if (settlement_block_counts(block, thread_id)) keys.insert(block.settlement.identity_key);
    }
    return keys;
}

overlay_settlement::CanonicalRowKeys watched_child_canonical_identity_pairs(
    std::string_view thread_id, const std::set<std::string, std::less<>>& found_identity_keys) {
    overlay_settlement::CanonicalRowKeys pairs;
    // Keys a and b of thread t1 become (t1, a) and (t1, b).
    for (const auto& key : found_identity_keys) pairs.emplace(std::string(thread_id), key);
    return pairs;
}

platform::async::Task<Result<void>> reconcile_watched_thread_turn(std::shared_ptr<platform::shell::AppHandle> app,
                                                                  std::string app_session_id, std::string thread_id,
                                                                  std::optional<std::string> project_directory) {
    namespace persistence = chat::runs::live_timeline::overlay::recording::persistence;
    {
        // Writers of the session's overlay already under way finish first.
        auto lane = persistence::live_timeline_overlay_mutation_lane(app_session_id);
        // Works as a barrier only: the lock is released at the end of this block, so later writers
        // aren't kept out. The retry on conflict below deals with a settlement that collides.
        auto held = co_await lane->lock();
    }
    auto repository = persistence::live_timeline_overlay_repository(*app);
    auto snapshot = co_await load_watched_overlay(repository, app_session_id, thread_id);
    if (!snapshot) co_return Err(std::move(snapshot).error());
    // With no blocks there is nothing to settle, and no lease is taken.
    if (snapshot->blocks.empty()) co_return Result<void>{};

    // Held while history is read, so that the app-server is not rotated meanwhile.
    std::shared_ptr<app_server::CodexAppServerClient> client;
    // Not read again below; it matters by staying alive until the function returns, so it must not
    // be removed as unused or moved into a narrower scope.
    std::unique_ptr<app_server::registry::CodexAppServerLease> lease;
    // On failure the client stays null, which skips the history lookup in each attempt.
    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_agent_chat_session(
        app, app_session_id);
    if (leased) {
        client = std::move(leased->client);
        lease = std::move(leased->lease);
    } else {
        LOG_WARN(kSettlementLogTarget, "Could not acquire the app server before watched child settlement: {}",
                 leased.error().to_string());
    }
    auto settings = app->try_state<db_utils::SettingsRepository>();

    for (int attempt = 1;; ++attempt) {
        // Computed anew in each attempt, because the snapshot may have been replaced and the
        // previous set was moved into the lookup.
        auto keys = watched_child_identity_keys(snapshot->blocks, thread_id);
        overlay_settlement::CanonicalRowKeys canonical;
        if (!keys.empty() && client) {
            auto found = co_await history::timeline::protocol::reconciliation::
                canonical_timeline_for_exact_identities_with_visibility_retries(
                    client, settings, app_session_id, thread_id, project_directory, "watched-child-completion",
                    std::move(keys));
            if (!found) {
                LOG_WARN(kSettlementLogTarget, "Could not scan watched child history before live-overlay reconciliation: {}",
                         found.error().to_string());
            } else {
                if (found->unresolved_count > 0) {
                    LOG_DEBUG(kSettlementLogTarget, "Watched child history is still becoming visible: unresolved_count={}",
                              found->unresolved_count);
                }
                // Only keys found in history become canonical rows; unresolved ones are left out.
                canonical = watched_child_canonical_identity_pairs(thread_id, found->found_identity_keys);
            }
        }
        // Gets the very snapshot the keys were taken from. The thread id appears twice, as a
        // watched run's id is its thread id.
        auto settled = co_await overlay_settlement::reconcile_finalizing_run_overlay_with_authority(
            app, repository, app_session_id, thread_id, thread_id, *snapshot, std::move(canonical),
            overlay_settlement::SettledRunOverlayAuthority::WatchedChildFinalization);
        if (settled) co_return Result<void>{};
        // Only a conflict is retried. If the limit were 3, conflicts in attempts 1 and 2 would
        // reload and the third would be returned as the error.
        if (settled.error().kind() != ErrorKind::Conflict || attempt >= kWatchedSettlementAttempts) {
            co_return Err(std::move(settled).error());
        }
        // A retry needs the current blocks, and these may be gone by now, which counts as settled.
        snapshot = co_await load_watched_overlay(repository, app_session_id, thread_id);
        if (!snapshot) co_return Err(std::move(snapshot).error());
        if (snapshot->blocks.empty()) co_return Result<void>{};
        co_await platform::async::sleep(platform::async::Duration::zero());
    }
}

} // namespace tovalo::agents::codex::turns::watched_threads::settlement
