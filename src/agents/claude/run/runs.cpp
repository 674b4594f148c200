#include "agents/claude/run/runs.hpp"

namespace tovalo::agents::claude::run {

void ActiveRuns::insert(std::string app_session_id, ActiveRun run) {
    std::lock_guard guard(mutex_);
    runs_.insert_or_assign(std::move(app_session_id), std::move(run));
}

bool ActiveRuns::erase(const std::string& app_session_id) {
    std::lock_guard guard(mutex_);
    return runs_.erase(app_session_id) > 0;
}

std::optional<ActiveRun> ActiveRuns::find(const std::string& app_session_id) const {
    std::lock_guard guard(mutex_);
    const auto found = runs_.find(app_session_id);
    if (found == runs_.end()) return std::nullopt;
    return found->second;
}

std::optional<ActiveRun> ActiveRuns::find_by_turn(const std::string& thread_id, const std::string& turn_id) const {
    std::lock_guard guard(mutex_);
    for (const auto& [session, run] : runs_) {
        if (run.thread_id == thread_id && run.turn_id == turn_id) return run;
    }
    return std::nullopt;
}

void ActiveRuns::clear() {
    std::lock_guard guard(mutex_);
    runs_.clear();
}

ActiveRuns& RUNS() {
    static ActiveRuns table;
    return table;
}

} // namespace tovalo::agents::claude::run
