/*
 * Remembers, per session, which chat run a Codex app-server turn drives and the newest goal
 * progress seen for that run. Both facts live in process-wide maps, each behind its own mutex, and
 * are only kept in memory. Marking or restoring a run fills the first map, goal updates fill the
 * second, and clearing a run takes its entries out of both. The keep and veto questions combine
 * these markers with the tracked turns, while the class at the end forwards the same operations
 * through a virtual interface. Calls into the chat run registry are made with neither mutex held.
 */
#include "agents/codex/runs/app_server_runs.hpp"

#include "agents/codex/runs/cancellation.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "agents/codex/turns/lifecycle/turn_start.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/log/log.hpp"

#include <mutex>
#include <unordered_map>

namespace tovalo::agents::codex::runs::app_server_runs {

namespace {

constexpr std::string_view kAppServerRunsLogTarget = "app::agents::codex::runs::app_server_runs";

// ACTIVE_CODEX_APP_SERVER_RUNS and OBSERVED_CODEX_GOAL_PROGRESS: each
// operation holds at most one of the two locks at a time.
struct RunMarkers {
    std::mutex mutex;
    std::unordered_map<std::string, std::string> run_by_session;
};

// An entry holds the run's start time beside its id, so that progress stored for one start of a
// run is not compared with progress of another start.
struct GoalProgress {
    std::mutex mutex;
    std::unordered_map<std::string, ObservedGoalProgress> by_session;
};

// The function-local static is built on first use, and the language makes that first construction
// safe when several threads arrive at once.
RunMarkers& run_markers() {
    static RunMarkers markers;
    return markers;
}

GoalProgress& goal_progress() {
    static GoalProgress progress;
    return progress;
}

} // namespace

// Overwrites whatever marker the session had, so the latest caller wins. Restoring a run, by
// contrast, never replaces the marker of another run.
void mark_codex_app_server_run_active(std::string_view session_id, std::string_view run_id) {
    auto& markers = run_markers();
    std::lock_guard lock(markers.mutex);
    markers.run_by_session.insert_or_assign(std::string(session_id), std::string(run_id));
}

void restore_codex_app_server_run(std::string_view session_id, std::string_view run_id,
                                  std::optional<std::string_view> operation_id) {
    // The registry decides first: when it does not restore the run, no marker is written and no
    // operation is recorded.
    if (!chat::runs::registry::restore_chat_run(session_id, run_id)) return;
    std::optional<std::string> other;
    {
        auto& markers = run_markers();
        std::lock_guard lock(markers.mutex);
        // try_emplace leaves an existing marker as it is. With "r1" marked, restoring "r1" again
        // changes nothing, while restoring "r2" keeps "r1" and copies it to other, so that the
        // warning can be logged after the lock is released.
        const auto [it, inserted] = markers.run_by_session.try_emplace(std::string(session_id), std::string(run_id));
        if (!inserted && it->second != run_id) other = it->second;
    }
    if (other) {
        LOG_WARN(kAppServerRunsLogTarget,
                 "Refused to restore app-server marker for run '{}' in session '{}': run '{}' is already marked active",
                 run_id, session_id, *other);
    }
    if (operation_id) chat::runs::registry::record_chat_run_primary_operation(session_id, run_id, *operation_id);
}

// Removes an entry only while it still names this run, so a late clear for "r1" leaves the marker
// and progress of a newer "r2" in place. The inner scope releases the marker lock before the
// progress lock is taken; the two are never nested, which rules out a lock-order deadlock between
// them.
void clear_codex_app_server_run(std::string_view session_id, std::string_view run_id) {
    {
        auto& markers = run_markers();
        std::lock_guard lock(markers.mutex);
        const auto it = markers.run_by_session.find(std::string(session_id));
        if (it != markers.run_by_session.end() && it->second == run_id) markers.run_by_session.erase(it);
    }
    auto& progress = goal_progress();
    std::lock_guard lock(progress.mutex);
    const auto it = progress.by_session.find(std::string(session_id));
    if (it != progress.by_session.end() && it->second.run_id == run_id) progress.by_session.erase(it);
}

// Either an active or a starting turn of this run is enough. The starting one is consulted only
// when the active turn is absent or belongs to another run.
bool codex_turn_keeps_chat_run(std::string_view session_id, std::string_view run_id) {
    if (const auto turn = turns::lifecycle::active_turns::active_codex_app_server_turn(session_id);
        turn && turn->run_id == run_id) {
        return true;
    }
    const auto starting = turns::lifecycle::turn_start::starting_codex_app_server_turn(session_id);
    return starting && starting->run_id == run_id;
}

// Stricter than the keep check: a starting turn does not count, and the session's marker must name
// the same run as the active turn.
bool codex_turn_vetoes_reclaim(std::string_view session_id, std::string_view run_id) {
    const auto turn = turns::lifecycle::active_turns::active_codex_app_server_turn(session_id);
    if (!turn || turn->run_id != run_id) return false;
    // A session without a marker yields an empty optional, which compares unequal to any run id,
    // so the answer is then false.
    return codex_app_server_run_marker(session_id) == run_id;
}

void record_codex_goal_progress(std::string_view session_id, std::string_view run_id, std::int64_t goal_updated_at,
                                std::int64_t now_ms) {
    // Progress counts only for the session's current run. The peeked record also supplies the
    // start time that identifies this instance of the run.
    const auto run = chat::runs::registry::peek_active_chat_run(session_id);
    if (!run || run->run_id != run_id) return;
    {
        auto& progress = goal_progress();
        std::lock_guard lock(progress.mutex);
        // For a session seen for the first time this creates a blank slot, which the assignment
        // below fills while the lock is still held.
        auto& slot = progress.by_session[std::string(session_id)];
        const bool same_instance = slot.run_id == run_id && slot.run_started_at_ms == run->started_at;
        // Only a strictly newer goal time counts as activity. With 100 stored, 100 or 90 returns
        // without touching the run, while 110 is stored and touches it. After a new start of the
        // run even 90 is accepted, because the stored value belongs to the earlier instance.
        if (same_instance && slot.goal_updated_at >= goal_updated_at) return;
        slot = ObservedGoalProgress{std::string(run_id), run->started_at, goal_updated_at};
    }
    // Raises the run's update time only, and only while the run is still this one.
    chat::runs::registry::touch_chat_run(session_id, run_id, now_ms);
}

std::optional<std::string> codex_app_server_run_marker(std::string_view session_id) {
    auto& markers = run_markers();
    std::lock_guard lock(markers.mutex);
    const auto it = markers.run_by_session.find(std::string(session_id));
    if (it == markers.run_by_session.end()) return std::nullopt;
    // Returns a copy made under the lock, so the caller's value stays valid when another thread
    // clears or replaces the marker.
    return it->second;
}

std::optional<ObservedGoalProgress> observed_codex_goal_progress(std::string_view session_id) {
    auto& progress = goal_progress();
    std::lock_guard lock(progress.mutex);
    const auto it = progress.by_session.find(std::string(session_id));
    if (it == progress.by_session.end()) return std::nullopt;
    return it->second;
}

bool CodexAppServerRunMarkers::codex_turn_keeps_chat_run(std::string_view session_id, std::string_view run_id) {
    // The namespace qualifier is needed in these forwarders: an unqualified name would find the
    // member function itself and recurse without end.
    return app_server_runs::codex_turn_keeps_chat_run(session_id, run_id);
}

bool CodexAppServerRunMarkers::codex_turn_vetoes_reclaim(std::string_view session_id, std::string_view run_id) {
    return app_server_runs::codex_turn_vetoes_reclaim(session_id, run_id);
}

void CodexAppServerRunMarkers::clear_codex_app_server_run(std::string_view session_id, std::string_view run_id) {
    app_server_runs::clear_codex_app_server_run(session_id, run_id);
}

bool CodexAppServerRunMarkers::codex_send_result_has_active_turn(std::string_view session_id,
                                                                 const chat::contracts::ChatSendResult& result) {
    // Answered from the session's active turn alone; the run markers above play no part in it.
    return cancellation::codex_send_result_has_active_turn(session_id, result);
}

} // namespace tovalo::agents::codex::runs::app_server_runs
