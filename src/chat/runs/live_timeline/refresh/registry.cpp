/*
 * Keeps one refresher entry per key in a process-wide map behind a single mutex. Scheduling
 * creates an entry, adds publication counts to a running one, or revives a retiring one under a
 * new token. A task reaches its entry by key and token together, so an outdated task cannot retire
 * or remove its successor's entry. Ending takes two steps, marking the entry as retiring and then
 * erasing it, and a new schedule may come in between.
 */
#include "chat/runs/live_timeline/refresh/registry.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace tovalo::chat::runs::live_timeline::refresh {

namespace {

// ACTIVE_RUN_LIVE_REFRESHERS. One lock is enough: nothing waits under it, and
// aborting a task only posts to the task's strand.
struct Refreshers {
    std::mutex mutex;
    std::map<LiveRefreshKey, ActiveRunLiveRefresher> entries;
};

Refreshers& refreshers() {
    static Refreshers registry;
    return registry;
}

std::atomic<std::uint64_t> next_instance_token{1};

} // namespace

// The first token is 1 and each call returns the next number, which tells successive tasks under
// the same key apart.
std::uint64_t next_live_refresh_instance_token() { return next_instance_token.fetch_add(1); }

void register_active_run_live_refresher(LiveRefreshKey key, ActiveRunLiveRefresher refresher) {
    std::optional<ActiveRunLiveRefresher> replaced;
    {
        auto& r = refreshers();
        std::lock_guard lock(r.mutex);
        auto [it, inserted] = r.entries.try_emplace(std::move(key), std::move(refresher));
        // try_emplace leaves its arguments unmoved when the key already exists, so the refresher
        // is still intact for this exchange.
        if (!inserted) replaced = std::exchange(it->second, std::move(refresher));
    }
    if (replaced) replaced->task.abort();
}

std::optional<std::uint64_t> active_run_live_refresh_token(const LiveRefreshKey& key) {
    auto& r = refreshers();
    std::lock_guard lock(r.mutex);
    const auto it = r.entries.find(key);
    if (it == r.entries.end()) return std::nullopt;
    // The token of a retiring entry is returned as well.
    return it->second.instance_token;
}

void register_target_publications(TargetGenerations& generations, const std::vector<TargetPublication>& publications) {
    for (const auto& publication : publications) {
        // The lookup creates a missing target with count 0 even if nothing was published, which
        // makes that target known to the refresh cycle.
        auto& count = generations[publication.timeline_target];
        if (publication.published) ++count;
    }
}

void schedule_live_refresher(const LiveRefreshKey& key, const std::vector<TargetPublication>& publications,
                             const RefreshAuthorization& authorized, const RefreshTaskStart& start) {
    platform::async::TaskHandle<> replaced;
    {
        auto& r = refreshers();
        std::lock_guard lock(r.mutex);
        const auto it = r.entries.find(key);
        if (it != r.entries.end()) {
            // Both callbacks run while the mutex is held. It is not recursive, so neither may call
            // back into this registry on the same thread.
            if (!authorized()) return;
            auto& refresher = it->second;
            if (!refresher.retiring) {
                register_target_publications(refresher.target_generations, publications);
                return;
            }
            // The counts carry over to the new task, and the entry's fields change only after
            // start has returned. If start throws, the entry is still retiring with its old token.
            // A carried count of 3 looks moved to the new task, which begins with no previous
            // counts, so that target waits one cycle.
            auto generations = refresher.target_generations;
            register_target_publications(generations, publications);
            const auto token = next_live_refresh_instance_token();
            replaced = std::exchange(refresher.task, start(token));
            refresher.target_generations = std::move(generations);
            refresher.instance_token = token;
            refresher.retiring = false;
        } else {
            ActiveRunLiveRefresher refresher;
            register_target_publications(refresher.target_generations, publications);
            refresher.instance_token = next_live_refresh_instance_token();
            refresher.task = start(refresher.instance_token);
            // The entry is added after the task has started but under the same lock, so a task
            // asking for its counts waits until the entry exists.
            r.entries.emplace(key, std::move(refresher));
        }
    }
    if (replaced) replaced.abort();
}

std::optional<TargetGenerations> owned_target_generations(const LiveRefreshKey& key, std::uint64_t instance_token) {
    auto& r = refreshers();
    std::lock_guard lock(r.mutex);
    const auto it = r.entries.find(key);
    if (it == r.entries.end() || it->second.instance_token != instance_token || it->second.retiring) {
        return std::nullopt;
    }
    // The caller gets a copy, which it can use without the lock while new publications are being
    // counted.
    return it->second.target_generations;
}

bool refresher_is_owned(const LiveRefreshKey& key, std::uint64_t instance_token) {
    auto& r = refreshers();
    std::lock_guard lock(r.mutex);
    const auto it = r.entries.find(key);
    return it != r.entries.end() && it->second.instance_token == instance_token && !it->second.retiring;
}

bool retire_if_still_unauthorized(const LiveRefreshKey& key, std::uint64_t instance_token,
                                  const RefreshAuthorization& authorized) {
    if (authorized()) return false;
    auto& r = refreshers();
    std::lock_guard lock(r.mutex);
    const auto it = r.entries.find(key);
    // The task no longer owns an entry here, so it is told to end and nothing is marked.
    if (it == r.entries.end() || it->second.instance_token != instance_token) return true;
    // A run that became active again in between keeps its refresher.
    if (authorized()) return false;
    it->second.retiring = true;
    return true;
}

void remove_retiring_entry_if_owned(const LiveRefreshKey& key, std::uint64_t instance_token) {
    auto& r = refreshers();
    std::lock_guard lock(r.mutex);
    const auto it = r.entries.find(key);
    // The token test protects an entry revived between marking and removal: it now has a new token
    // and is left in place.
    if (it == r.entries.end() || it->second.instance_token != instance_token || !it->second.retiring) return;
    r.entries.erase(it);
}

void stop_active_run_live_refresh(std::string_view session_id, std::string_view run_or_thread_id,
                                  bool watched_thread) {
    std::optional<ActiveRunLiveRefresher> stopped;
    {
        auto& r = refreshers();
        std::lock_guard lock(r.mutex);
        const auto it = r.entries.find(LiveRefreshKey::make(session_id, run_or_thread_id, watched_thread));
        if (it == r.entries.end()) return;
        // The entry is removed whether or not it is retiring. From then on the task's ownership
        // checks fail, so it stops at the next one even if the abort has not taken effect yet.
        stopped = std::move(it->second);
        r.entries.erase(it);
    }
    stopped->task.abort();
}

} // namespace tovalo::chat::runs::live_timeline::refresh
