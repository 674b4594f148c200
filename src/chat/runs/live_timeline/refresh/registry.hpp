// The live refresh tasks of the process, one per active run or watched child
// thread, and the stop that ends one. The refresh scheduling fills the
// registry; a run that finishes or is reclaimed stops its own key here.
#pragma once

#include "platform/async/task_handle.hpp"

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::runs::live_timeline::refresh {

struct LiveRefreshKey {
    std::string app_session_id;
    std::string run_or_thread_id;  // the run id, or the watched thread id
    bool watched_thread = false;

    static LiveRefreshKey make(std::string_view session_id, std::string_view run_or_thread_id, bool watched_thread) {
        return {std::string(session_id), std::string(run_or_thread_id), watched_thread};
    }
    auto operator<=>(const LiveRefreshKey&) const = default;
};

struct ActiveRunLiveRefresher {
    platform::async::TaskHandle task;
    std::map<std::string, std::uint64_t> target_generations;
    std::uint64_t instance_token = 0;
    bool retiring = false;
};

// NEXT_INSTANCE_TOKEN: unique, never 0, growing.
std::uint64_t next_live_refresh_instance_token();

// Registers the key's refresher, replacing (and aborting) one left there.
void register_active_run_live_refresher(LiveRefreshKey key, ActiveRunLiveRefresher refresher);

// The instance token registered under the key, if any.
std::optional<std::uint64_t> active_run_live_refresh_token(const LiveRefreshKey& key);

// Removes the key's refresher whatever its state, aborts its task without
// waiting for it and discards its generations. Nothing without an entry.
void stop_active_run_live_refresh(std::string_view session_id, std::string_view run_or_thread_id,
                                  bool watched_thread);

} // namespace tovalo::chat::runs::live_timeline::refresh
