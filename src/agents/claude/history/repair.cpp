/*
 * Picks out the ended runs that a window's blocks still name and starts a detached task for those
 * REPAIRED_RUNS does not hold yet. The free function chooses the implementation, that one filters
 * and spawns, and the task checks again that the run is not active before it marks and settles it.
 * The caller gets no result back, so a failed repair shows only as a warning in the log.
 */
#include "agents/claude/history/repair.hpp"

#include "agents/claude/history/settlement.hpp"
#include "agents/claude/pool.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <unordered_set>

namespace tovalo::agents::claude::history::settlement {

using platform::async::Task;

namespace {

// Takes its arguments by value because it runs detached: the coroutine frame must own them after
// the caller's references are gone.
Task<void> repair_task(std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
                       std::string run_id, ClaudeHostOptions options) {
    auto repaired = co_await repair_ended_run(app, app_session_id, run_id, options);
    if (!repaired) {
        LOG_WARN(kSettlementTarget, "Could not repair the live rows of the ended Claude run '{}' of session '{}': {}",
                 run_id, app_session_id, repaired.error().to_string());
    }
}

} // namespace

Task<Result<void>> repair_ended_run(std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id,
                                    std::string run_id, ClaudeHostOptions options) {
    // Asked again here because the active run id given to the window load may be out of date once
    // the task runs. Success is returned with nothing written.
    if (chat::runs::registry::active_chat_run_id(app_session_id) == run_id) co_return Result<void>{};
    auto database = pool(*app);
    if (!database) co_return Err(std::move(database).error());
    // The mark is written before the settlement, which clears it only when no row stays
    // unresolved, so an error in between leaves it in place.
    auto marked = co_await platform::async::spawn_blocking(
        platform::async::Runtime::or_global(options.runtime),
        [repository = db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository(*database),
         app_session_id, run_id] { return repository.record_pending_settled_run_reconciliation(app_session_id, run_id); });
    if (!marked) co_return Err(std::move(marked).error());
    auto settled = co_await settle_ended_run(app, std::move(*database), std::move(app_session_id), std::move(run_id),
                                             true, options);
    co_return settled;
}

void SettlingEndedRunRepair::repair_ended_runs(const std::shared_ptr<platform::shell::AppHandle>& app,
                                               const std::string& app_session_id,
                                               const std::vector<nlohmann::json>& blocks,
                                               const std::optional<std::string>& active_run_id) {
    // A set, since many blocks can share a run: blocks of r1, r1 and r2 with r2 active leave just
    // r1.
    std::unordered_set<std::string> runs;
    for (const auto& block : blocks) {
        if (!block.is_object()) continue;
        const auto run = block.find("runId");
        if (run == block.end() || !run->is_string()) continue;
        const auto& id = run->get_ref<const std::string&>();
        if (active_run_id && id == *active_run_id) continue;
        runs.insert(id);
    }
    for (const auto& run_id : runs) {
        // Inserting before the spawn lets only the first of two overlapping window loads start the
        // task. The key is not removed when the repair fails.
        if (!REPAIRED_RUNS.insert(repair_key(app_session_id, run_id))) continue;
        platform::async::spawn(platform::async::Runtime::or_global(options_.runtime),
                               repair_task(app, app_session_id, run_id, options_));
    }
}

void repair_ended_runs(const std::shared_ptr<platform::shell::AppHandle>& app, const std::string& app_session_id,
                       const std::vector<nlohmann::json>& blocks, const std::optional<std::string>& active_run_id) {
    std::shared_ptr<EndedRunRepair> repair = app->try_state<EndedRunRepair>();
    // This fallback may be destroyed on return while its tasks still run, which works because they
    // hold copies of its options.
    if (!repair) repair = std::make_shared<SettlingEndedRunRepair>();
    repair->repair_ended_runs(app, app_session_id, blocks, active_run_id);
}

} // namespace tovalo::agents::claude::history::settlement
