/*
 * Builds the run records and keeps the process-wide table from app session to live run. The
 * table's lock covers the map, not the use of a record: lookups hand out shared pointers, so a
 * record already found stays valid after its entry is erased or replaced.
 */
#include "agents/claude/run/runs.hpp"

namespace tovalo::agents::claude::run {

bool WriteOnceText::set(std::string value) {
    std::lock_guard guard(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
}

std::optional<std::string> WriteOnceText::get() const {
    std::lock_guard guard(mutex_);
    return value_;
}

ActiveRunParts make_active_run(ActiveRunFields fields) {
    auto steering = platform::async::channel<Steer>(kSteeringChannelCapacity);
    auto abort = platform::async::watch_channel<bool>(false);
    // The two signals run in opposite directions: the record keeps the sender of abort and the
    // receiver of ended, and the run's task gets the other ends.
    auto ended = platform::async::watch_channel<bool>(false);
    // Built in place: the record holds a lock and never moves.
    auto run = std::make_shared<ActiveRun>(
        std::move(fields.run_id), std::move(fields.native_session_id), std::move(fields.account_id),
        std::move(fields.model), std::move(fields.effort), std::move(fields.host), std::move(steering.first),
        std::move(abort.first), std::move(ended.second));
    return ActiveRunParts{std::move(run), std::move(steering.second), std::move(abort.second), std::move(ended.first)};
}

void ActiveRuns::insert(std::string app_session_id, std::shared_ptr<ActiveRun> run) {
    std::lock_guard guard(mutex_);
    // Replaces an entry the session already has, unlike try_insert, which leaves it and returns
    // false.
    runs_.insert_or_assign(std::move(app_session_id), std::move(run));
}

bool ActiveRuns::try_insert(std::string app_session_id, std::shared_ptr<ActiveRun> run) {
    std::lock_guard guard(mutex_);
    return runs_.try_emplace(std::move(app_session_id), std::move(run)).second;
}

bool ActiveRuns::erase(const std::string& app_session_id) {
    std::lock_guard guard(mutex_);
    return runs_.erase(app_session_id) > 0;
}

bool ActiveRuns::erase_run(const std::string& app_session_id, const std::string& run_id) {
    std::lock_guard guard(mutex_);
    const auto found = runs_.find(app_session_id);
    // Comparing and erasing happen under one lock. If run B has replaced run A, a late clean-up
    // for A finds B's id and leaves the entry alone.
    if (found == runs_.end() || found->second->run_id != run_id) return false;
    runs_.erase(found);
    return true;
}

std::shared_ptr<ActiveRun> ActiveRuns::find(const std::string& app_session_id) const {
    std::lock_guard guard(mutex_);
    const auto found = runs_.find(app_session_id);
    if (found == runs_.end()) return nullptr;
    return found->second;
}

std::shared_ptr<ActiveRun> ActiveRuns::find_by_run(const std::string& native_session_id,
                                                   const std::string& run_id) const {
    std::lock_guard guard(mutex_);
    for (const auto& [session, run] : runs_) {
        // The map is keyed by app session id, so a search by native session has to scan the
        // entries.
        if (run->native_session_id == native_session_id && run->run_id == run_id) return run;
    }
    return nullptr;
}

bool ActiveRuns::any(const std::function<bool(const ActiveRun&)>& matches) const {
    std::lock_guard guard(mutex_);
    for (const auto& [session, run] : runs_) {
        // The predicate runs with the table's mutex held. It must not call back into the table,
        // because std::mutex is not recursive and the call would block on itself.
        if (matches(*run)) return true;
    }
    return false;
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
