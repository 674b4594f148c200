// The projection of a watched thread's notifications into its live timeline:
// whether a notification belongs to the thread and to the turn the registry
// follows for it, its rows, command output and file changes, and at the end
// of the turn the overlay settlement, the registry update and the run event.
// The watched run's run id and live target are the thread id; it has no
// operation id.
#pragma once

#include "agents/codex/turns/watched_threads/follower.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::turns::watched_threads::projection {

// Called by the follower only, one notification at a time.
platform::async::Task<void> apply_watched_thread_notification(follower::CodexAppServerNotification notification,
                                                              std::string app_session_id, std::string thread_id,
                                                              std::optional<std::string> project_directory,
                                                              std::shared_ptr<platform::shell::AppHandle> app,
                                                              follower::WatchedTimelineState& state);

// Stores and announces a completed item's command output, then emits the item.
platform::async::Task<void> emit_completed_watched_item(const timeline::live_timeline::LiveEmissionContext& context,
                                                        follower::WatchedTimelineState& state, std::string turn_id,
                                                        nlohmann::json item, std::optional<std::int64_t> completed_at_ms);

// Pending text, overlay settlement, refresh stopped, turn settled, run
// event, timeline reset: in that order.
platform::async::Task<void> complete_watched_thread_turn(const timeline::live_timeline::LiveEmissionContext& context,
                                                         follower::WatchedTimelineState& state, std::string turn_id,
                                                         follower::WatchedThreadTerminalOutcome outcome);

} // namespace tovalo::agents::codex::turns::watched_threads::projection
