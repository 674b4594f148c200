/*
 * Moves rows of a live overlay over to the saved conversation once the transcript holds them. When
 * a run ends, a cleanup mark is recorded, the overlay writers are drained, and the timelines that
 * still hold rows of the run are reconciled one after another; the mark is cleared only if no row
 * stays unresolved. Background repairs enter the same settlement in its pending form. A second
 * path, started by the row count of a timeline, moves saved rows out without looking at a run.
 * Both paths close the transcript host before they report a failure.
 */
#include "agents/claude/history/settlement.hpp"

#include "agents/claude/pool.hpp"
#include "chat/presentation/models/timeline_blocks/ordering.hpp"
#include "chat/runs/live_timeline/overlay/recording/persistence.hpp"
#include "chat/runs/live_timeline/overlay/recording/reduction.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

namespace tovalo::agents::claude::history::settlement {

using platform::async::Task;
using db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository;
namespace overlay_settlement = chat::runs::live_timeline::overlay::recording::settlement;

namespace {

platform::async::Runtime& settlement_runtime(const ClaudeHostOptions& options) {
    return platform::async::Runtime::or_global(options.runtime);
}

#ifdef TOVALO_TEST_SEAMS
std::atomic<unsigned> settlement_scripted_conflicts{0};
std::atomic<unsigned> settlement_reconcile_attempts{0};
#endif

// A scripted CONFLICT in the test build, else nothing.
std::optional<AppError> settlement_scripted_conflict() {
#ifdef TOVALO_TEST_SEAMS
    settlement_reconcile_attempts.fetch_add(1);
    // The loop lowers the counter without passing zero. If another thread changes it first, the
    // failed exchange reloads the value: with one conflict left and two callers, one gets the
    // conflict and the other sees 0 and leaves.
    unsigned left = settlement_scripted_conflicts.load();
    while (left > 0) {
        if (settlement_scripted_conflicts.compare_exchange_weak(left, left - 1)) {
            return AppError::conflict("The live timeline overlay changed while it was settled.");
        }
    }
#endif
    return std::nullopt;
}

// The blocking load runs through spawn_blocking, and the lambda owns the repository and both
// strings, so it does not depend on this coroutine's frame.
Task<Result<LiveTimelineOverlaySnapshot>> settlement_load_snapshot(std::shared_ptr<platform::sql::Pool> pool,
                                                                   std::string app_session_id, std::string target,
                                                                   platform::async::Runtime* runtime) {
    auto loaded = co_await platform::async::spawn_blocking(
        platform::async::Runtime::or_global(runtime),
        [repository = LiveTimelineOverlayRepository(std::move(pool)), app_session_id = std::move(app_session_id),
         target = std::move(target)] { return repository.load(app_session_id, target); });
    co_return loaded;
}

} // namespace

#ifdef TOVALO_TEST_SEAMS
// Restarts the attempt count too, so attempts() covers only this scope; the destructor drops
// conflicts that were not used up.
ScopedSettledRunConflictsForTests::ScopedSettledRunConflictsForTests(unsigned conflicts) {
    settlement_reconcile_attempts.store(0);
    settlement_scripted_conflicts.store(conflicts);
}
ScopedSettledRunConflictsForTests::~ScopedSettledRunConflictsForTests() { settlement_scripted_conflicts.store(0); }
unsigned ScopedSettledRunConflictsForTests::attempts() const { return settlement_reconcile_attempts.load(); }
#endif

// The zero byte keeps the two ids apart: without it, "ab" with "c" and "a" with "bc" would give
// the same key. Code that inserts and code that looks up must both build keys here.
std::string repair_key(std::string_view app_session_id, std::string_view run_id) {
    std::string key;
    key.reserve(app_session_id.size() + 1 + run_id.size());
    key.append(app_session_id);
    key.push_back('\0');
    key.append(run_id);
    return key;
}

// Check and insert happen under one lock, so of several callers with the same key exactly one gets
// true.
bool RepairedRuns::insert(std::string key) {
    std::lock_guard lock(mutex_);
    return keys_.insert(std::move(key)).second;
}

bool RepairedRuns::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return keys_.contains(key);
}

#ifdef TOVALO_TEST_SEAMS
void RepairedRuns::reset_for_tests() {
    std::lock_guard lock(mutex_);
    keys_.clear();
}
#endif

// Settles one timeline in a loop: look up the rows not searched for yet, reduce the snapshot,
// reconcile it, and start over with a fresh snapshot after a conflict. The result is the number of
// rows of the snapshot that could not be settled.
Task<Result<std::uint64_t>> EndedRun::settle_timeline(Pages& pages) {
    using overlay_settlement::SettledRunOverlayAuthority;
    const auto authority = pending ? SettledRunOverlayAuthority::PendingRestartRepair
                                   : SettledRunOverlayAuthority::NormalFinalization;
    for (;;) {
        const Wanted wanted = Wanted::of(snapshot.blocks, run_id, known);
        if (!wanted.keys.empty()) {
            auto rows = co_await saved_rows(pages, wanted);
            if (!rows) co_return Err(std::move(rows).error());
            for (const auto& row : *rows) {
                // Only rows really found in the transcript count as settled. The set grows over
                // the attempts, because a retry does not search for the earlier keys again.
                settled.emplace(native_session_id,
                                chat::presentation::models::timeline_blocks::timeline_block_identity_key(row));
            }
            // Keys that were not found are remembered as well. If the first pass wanted a and b
            // and the snapshot after a conflict adds c, the second pass searches only for c.
            known.insert(wanted.keys.begin(), wanted.keys.end());
        }
        // The reconcile writes exactly this reduction of the snapshot, so its
        // count of kept rows is the target's unresolved count.
        const std::uint64_t unresolved = overlay_settlement::reduce_settled_run_overlay_with_authority(
                                             *app, settled, snapshot.blocks, app_session_id, target, run_id, authority)
                                             .unresolved_count;
        // A starting value only; whichever branch runs replaces it.
        Result<LiveTimelineOverlaySnapshot> reconciled = Err(AppError::internal_error("not reconciled"));
        if (auto scripted = settlement_scripted_conflict()) {
            reconciled = Err(std::move(*scripted));
        } else if (pending) {
            reconciled = co_await overlay_settlement::reconcile_pending_settled_run_overlay(
                app, LiveTimelineOverlayRepository(pool), app_session_id, target, run_id, snapshot, settled);
        } else {
            reconciled = co_await overlay_settlement::reconcile_finalizing_run_overlay_with_authority(
                app, LiveTimelineOverlayRepository(pool), app_session_id, target, run_id, snapshot, settled, authority);
        }
        if (reconciled) co_return unresolved;
        // Only a conflict is worth another try, since a fresh snapshot can resolve it. The attempt
        // count starts at 1, so kSettleAttempts is the total number of reconciles, not of retries.
        if (reconciled.error().kind() != ErrorKind::Conflict || attempt >= kSettleAttempts) {
            co_return Err(std::move(reconciled).error());
        }
        ++attempt;
        // The next reconcile must be based on the overlay as it is now; with the old snapshot it
        // would be compared against outdated rows again.
        auto again = co_await settlement_load_snapshot(pool, app_session_id, target, nullptr);
        if (!again) co_return Err(std::move(again).error());
        snapshot = std::move(*again);
    }
}

// Returns success in two cases: the mark was cleared, or rows stayed unresolved and the mark was
// left in place. Callers cannot tell these apart from the result.
Task<Result<void>> settle_ended_run(AppPtr app, std::shared_ptr<platform::sql::Pool> pool, std::string app_session_id,
                                    std::string run_id, bool pending, ClaudeHostOptions options,
                                    std::shared_ptr<HostKeeper> keeper) {
    auto listed = co_await platform::async::spawn_blocking(
        settlement_runtime(options),
        [repository = LiveTimelineOverlayRepository(pool), app_session_id] {
            return repository.list_session_snapshots(app_session_id);
        });
    if (!listed) co_return Err(std::move(listed).error());
    std::vector<std::pair<std::string, LiveTimelineOverlaySnapshot>> holding;
    for (auto& [target, snapshot] : *listed) {
        const bool holds = std::ranges::any_of(snapshot.blocks, [&](const LiveTimelineOverlayBlock& block) {
            return block.settlement.run_id == run_id;
        });
        if (holds) holding.emplace_back(std::move(target), std::move(snapshot));
    }

    // Without a timeline that holds rows of the run, no transcript host is started and the mark is
    // cleared directly.
    if (!holding.empty()) {
        auto history = co_await SavedHistory::open(app, app_session_id, options, std::move(keeper));
        if (!history) co_return Err(std::move(history).error());
        std::uint64_t unresolved = 0;
        std::optional<AppError> failed;
        for (auto& [target, snapshot] : holding) {
            std::optional<std::string> agent_id;
            std::string transcript_key = history->native_session_id;
            // A target equal to the session id is the main conversation; other targets are taken
            // as subagent ids and use that id as their transcript key.
            if (target != app_session_id) {
                if (!validate_agent_id(target)) {
                    // No transcript can be asked for a target that is not a valid agent id, so its
                    // wanted rows count as unresolved and keep the mark alive.
                    unresolved += Wanted::of(snapshot.blocks, run_id, {}).keys.size();
                    continue;
                }
                agent_id = target;
                transcript_key = target;
            }
            // The snapshot is moved in, the sets of settled and known keys start empty, and the
            // attempt count starts at 1.
            EndedRun ended{app,    pool,   app_session_id, history->native_session_id, run_id, pending,
                           target, std::move(snapshot), {}, {}, 1};
            TimelinePages pages(std::move(transcript_key), *history, std::move(agent_id));
            auto settled = co_await ended.settle_timeline(pages);
            if (!settled) {
                failed = std::move(settled).error();
                // Leaves the loop instead of returning, so that the host is closed below before
                // the error goes out. Timelines settled before this one stay settled.
                break;
            }
            unresolved += *settled;
        }
        co_await SavedHistory::close(std::move(*history));
        if (failed) co_return Err(std::move(*failed));
        // One timeline with 0 and another with 2 unresolved rows give 2, so the mark stays
        // although nothing failed.
        if (unresolved != 0) co_return Result<void>{};
    }

    auto cleared = co_await platform::async::spawn_blocking(
        settlement_runtime(options),
        [repository = LiveTimelineOverlayRepository(std::move(pool)), app_session_id, run_id] {
            return repository.clear_pending_settled_run_reconciliation(app_session_id, run_id);
        });
    co_return cleared;
}

// Runs the normal settlement at the end of a run. Failures are logged and not returned; once the
// mark is recorded, a later repair can pick the run up.
Task<void> settle_run(AppPtr app, std::string app_session_id, std::string run_id, SettleOptions options) {
    // Refused when the registry does not grant the finalization; nothing has been written by then.
    // The two error exits before the mark is recorded give it back.
    if (!chat::runs::registry::begin_chat_run_finalization(app_session_id, run_id)) co_return;
    auto database = pool(*app);
    if (!database) {
        LOG_ERROR(kSettlementTarget, "Could not record the ended Claude run '{}' for overlay cleanup: {}", run_id,
                  database.error().to_string());
        chat::runs::registry::cancel_chat_run_finalization(app_session_id, run_id);
        co_return;
    }
    auto marked = co_await platform::async::spawn_blocking(
        settlement_runtime(options.host),
        [repository = LiveTimelineOverlayRepository(*database), app_session_id, run_id] {
            return repository.record_pending_settled_run_reconciliation(app_session_id, run_id);
        });
    if (!marked) {
        LOG_ERROR(kSettlementTarget, "Could not record the ended Claude run '{}' for overlay cleanup: {}", run_id,
                  marked.error().to_string());
        chat::runs::registry::cancel_chat_run_finalization(app_session_id, run_id);
        co_return;
    }
    // Must come before settle_ended_run, which lists the snapshots it works on: rows written after
    // that listing would be absent from it and could make the reconcile conflict.
    co_await chat::runs::live_timeline::overlay::recording::persistence::drain_live_timeline_overlay_writers(
        app_session_id);

    // This function keeps its own reference to the keeper, so the host can still be reached when
    // the timeout abandons the settlement halfway. After a normal end the keeper is already empty.
    auto keeper = std::make_shared<HostKeeper>();
    auto settled = co_await platform::async::timeout(
        options.limit, settle_ended_run(app, *database, app_session_id, run_id, false, options.host, keeper));
    if (!settled) {
        // Abandoned: the host the settlement had started still has to stop.
        if (auto host = keeper->take()) co_await TranscriptHost::close(std::move(*host));
        LOG_WARN(kSettlementTarget,
                 "The live rows of the ended Claude run '{}' of session '{}' wait for repair: the scan took too long",
                 run_id, app_session_id);
        co_return;
    }
    if (!*settled) {
        LOG_WARN(kSettlementTarget, "The live rows of the ended Claude run '{}' of session '{}' wait for repair: {}",
                 run_id, app_session_id, settled->error().to_string());
        co_return;
    }
    // Reached only on success, so after a timeout or an error the key is not added here and a
    // window load can still start a repair. Success with unresolved rows adds it too.
    REPAIRED_RUNS.insert(repair_key(app_session_id, run_id));
}

// Works on one timeline across its runs, hence no run id in the filter. It returns early, before a
// host is started, when the overlay has no row to look for.
Task<Result<void>> settle_saved_rows(std::string app_session_id, std::string target, AppPtr app,
                                     ClaudeHostOptions options) {
    auto database = pool(*app);
    if (!database) co_return Err(std::move(database).error());
    auto snapshot = co_await settlement_load_snapshot(*database, app_session_id, target, options.runtime);
    if (!snapshot) co_return Err(std::move(snapshot).error());
    const Wanted wanted = Wanted::of(snapshot->blocks, std::nullopt, {});
    if (wanted.keys.empty()) co_return Result<void>{};

    auto history = co_await SavedHistory::open(app, app_session_id, options);
    if (!history) co_return Err(std::move(history).error());
    // Stays empty for a target that is neither the session nor a valid agent id; the call then
    // succeeds without touching the overlay.
    Result<std::vector<ChatTimelineBlock>> rows = std::vector<ChatTimelineBlock>{};
    if (target == app_session_id) {
        TimelinePages pages(history->native_session_id, *history, std::nullopt);
        rows = co_await saved_rows(pages, wanted);
    } else if (validate_agent_id(target)) {
        TimelinePages pages(target, *history, target);
        rows = co_await saved_rows(pages, wanted);
    }
    // Closed before the rows are checked, so that the host stops after a failed walk as well. The
    // page sources referring to the view are already out of scope.
    co_await SavedHistory::close(std::move(*history));
    if (!rows) co_return Err(std::move(rows).error());
    if (rows->empty()) co_return Result<void>{};

    auto reconciled = co_await chat::runs::live_timeline::overlay::recording::reduction::
        reconcile_live_timeline_overlay_for_current_run(app, LiveTimelineOverlayRepository(std::move(*database)),
                                                        app_session_id, target, std::move(*rows));
    if (!reconciled) co_return Err(std::move(reconciled).error());
    co_return Result<void>{};
}

namespace {

// Owns its arguments because it outlives the observe call that spawns it; a failure ends here as a
// warning.
Task<void> settlement_move_saved_rows(AppPtr app, std::string app_session_id, std::string target,
                                      ClaudeHostOptions options) {
    auto moved = co_await settle_saved_rows(app_session_id, target, app, options);
    if (!moved) {
        LOG_WARN(kSettlementTarget, "Could not move the saved rows of timeline '{}' of session '{}' out of its live overlay: {}",
                 target, app_session_id, moved.error().to_string());
    }
}

} // namespace

// Starts a move when a timeline grows to its next threshold. A count of one and a half thresholds
// starts one and puts the next start at two and a half, so rows that cannot be moved do not
// trigger a scan on each call. The map is changed without a lock here, so calls on one object must
// not overlap.
void OverlayLimits::observe(const AppPtr& app, std::string_view app_session_id, std::string_view target,
                            std::uint64_t count) {
    if (count < kOverlayRowThreshold) {
        // Falling below the base threshold resets the limit, so renewed growth starts a move at
        // the base again.
        if (auto entry = limits.find(target); entry != limits.end()) entry->second.next_threshold = kOverlayRowThreshold;
        return;
    }
    auto entry = limits.find(target);
    if (entry == limits.end()) entry = limits.emplace(std::string(target), TimelineLimit{}).first;
    TimelineLimit& limit = entry->second;
    if (count < limit.next_threshold) return;
    // While a move is running the limit is left as it is, so the next call after its end can start
    // another at once.
    if (limit.task && !limit.task.is_finished()) return;
    limit.next_threshold = count + kOverlayRowThreshold;
    limit.task = platform::async::spawn_with_handle(
        settlement_runtime(options_),
        settlement_move_saved_rows(app, std::string(app_session_id), std::string(target), options_));
}

} // namespace tovalo::agents::claude::history::settlement
