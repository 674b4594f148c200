// The live refresh of active runs and watched child threads: while a run is
// the session's active run (or a watched thread's timeline is authorized), one
// task per key wakes every 5 seconds on the runtime's clock, reloads the
// durable overlay of each target that no emission changed since its previous
// cycle, and hands it to the relay, so that a remote client that missed an
// emission catches up. It never writes the overlay and never sends to windows.
#pragma once

#include "chat/runs/live_timeline/refresh/registry.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::runs::live_timeline::refresh {

inline constexpr auto kLiveRefreshInterval = std::chrono::seconds(5);
inline constexpr std::string_view kLiveRefreshLogTarget = "app::chat::runs::live_timeline::refresh";

// Dropped silently while the key is not authorized.
void schedule_active_run_live_refresh(platform::shell::AppHandle& app, std::string_view session_id,
                                      std::string_view run_or_thread_id, bool watched_thread,
                                      const std::vector<TargetPublication>& publications);

// The targets, in key order, whose count has not moved since the previous
// cycle (a target not seen before counts as 0 there).
std::vector<std::string> repair_targets(const TargetGenerations& current, const TargetGenerations& previous);

// For a run's own key, the session's active run is the key's run; for a
// watched key, the watched thread's own timeline is authorized.
bool live_refresh_key_is_authorized(const platform::shell::AppHandle& app, const LiveRefreshKey& key);

platform::async::Task<void> run_active_run_live_refresh_loop(std::shared_ptr<platform::shell::AppHandle> app,
                                                             LiveRefreshKey key, std::uint64_t instance_token);

} // namespace tovalo::chat::runs::live_timeline::refresh
