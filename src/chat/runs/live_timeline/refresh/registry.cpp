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

std::uint64_t next_live_refresh_instance_token() { return next_instance_token.fetch_add(1); }

void register_active_run_live_refresher(LiveRefreshKey key, ActiveRunLiveRefresher refresher) {
    std::optional<ActiveRunLiveRefresher> replaced;
    {
        auto& r = refreshers();
        std::lock_guard lock(r.mutex);
        auto [it, inserted] = r.entries.try_emplace(std::move(key), std::move(refresher));
        if (!inserted) replaced = std::exchange(it->second, std::move(refresher));
    }
    if (replaced) replaced->task.abort();
}

std::optional<std::uint64_t> active_run_live_refresh_token(const LiveRefreshKey& key) {
    auto& r = refreshers();
    std::lock_guard lock(r.mutex);
    const auto it = r.entries.find(key);
    if (it == r.entries.end()) return std::nullopt;
    return it->second.instance_token;
}

void stop_active_run_live_refresh(std::string_view session_id, std::string_view run_or_thread_id,
                                  bool watched_thread) {
    std::optional<ActiveRunLiveRefresher> stopped;
    {
        auto& r = refreshers();
        std::lock_guard lock(r.mutex);
        const auto it = r.entries.find(LiveRefreshKey::make(session_id, run_or_thread_id, watched_thread));
        if (it == r.entries.end()) return;
        stopped = std::move(it->second);
        r.entries.erase(it);
    }
    stopped->task.abort();
}

} // namespace tovalo::chat::runs::live_timeline::refresh
