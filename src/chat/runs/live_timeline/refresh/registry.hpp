// The live refresh tasks of the process, one per active run or watched child
// thread, and the stop that ends one. The refresh scheduling fills the
// registry; a run that finishes or is reclaimed stops its own key here. Every
// change of an entry is made under the registry's lock, and a task reads its
// entry only through its own instance token, so a replaced task is harmless.
#pragma once

#include "platform/async/task_handle.hpp"

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Per timeline target, how many emissions changed what is stored for it.
using TargetGenerations = std::map<std::string, std::uint64_t>;

// One timeline target of an emission (the session id for the session's own
// timeline, else a thread id) and whether the emission changed it.
struct TargetPublication {
    std::string timeline_target;
    bool published = false;

    bool operator==(const TargetPublication&) const = default;
};

struct ActiveRunLiveRefresher {
    platform::async::TaskHandle<> task;
    TargetGenerations target_generations;
    std::uint64_t instance_token = 0;
    bool retiring = false;
};

// NEXT_INSTANCE_TOKEN: unique, never 0, growing.
std::uint64_t next_live_refresh_instance_token();

// Registers the key's refresher, replacing (and aborting) one left there.
void register_active_run_live_refresher(LiveRefreshKey key, ActiveRunLiveRefresher refresher);

// The instance token registered under the key, if any.
std::optional<std::uint64_t> active_run_live_refresh_token(const LiveRefreshKey& key);

// Every target gets an entry (0 when new); a published one counts up by one.
void register_target_publications(TargetGenerations& generations, const std::vector<TargetPublication>& publications);

using RefreshAuthorization = std::function<bool()>;
using RefreshTaskStart = std::function<platform::async::TaskHandle<>(std::uint64_t instance_token)>;

// The scheduling under the lock: an active refresher counts the publications;
// a retiring one is revived with a new token and task (the old task aborted);
// without one a new refresher starts. Nothing when `authorized` fails under
// the lock for an existing refresher.
void schedule_live_refresher(const LiveRefreshKey& key, const std::vector<TargetPublication>& publications,
                             const RefreshAuthorization& authorized, const RefreshTaskStart& start);

// A copy of the generations while the key's refresher carries the token and
// is not retiring.
std::optional<TargetGenerations> owned_target_generations(const LiveRefreshKey& key, std::uint64_t instance_token);
bool refresher_is_owned(const LiveRefreshKey& key, std::uint64_t instance_token);

// True when the task must stop: no refresher, another token, or still
// unauthorized under the lock (then marked retiring).
bool retire_if_still_unauthorized(const LiveRefreshKey& key, std::uint64_t instance_token,
                                  const RefreshAuthorization& authorized);

// Removes the refresher only when it carries the token and is retiring.
void remove_retiring_entry_if_owned(const LiveRefreshKey& key, std::uint64_t instance_token);

// Removes the key's refresher whatever its state, aborts its task without
// waiting for it and discards its generations. Nothing without an entry.
void stop_active_run_live_refresh(std::string_view session_id, std::string_view run_or_thread_id,
                                  bool watched_thread);

} // namespace tovalo::chat::runs::live_timeline::refresh
