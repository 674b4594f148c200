// The follower of one watched (session, thread) pair: one task per registry
// entry, which subscribes to the session's app-server, projects the thread's
// notifications, observes its approval requests, settles a turn whose failure
// came without a completion, recovers from a lagging or closed stream and
// subscribes again one second after each subscription ends, until the
// registry signals stop.
#pragma once

#include "agents/codex/app_server/types/notifications.hpp"
#include "agents/codex/turns/timeline/live_timeline/live_timeline.hpp"
#include "agents/codex/turns/timeline/live_timeline/output/command_output.hpp"
#include "agents/codex/turns/watched_threads/approval_observer.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/async/watch.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::turns::observations::stop_race {
class StopSignal;
}

namespace tovalo::agents::codex::turns::watched_threads::follower {

using app_server::types::notifications::CodexAppServerNotification;
using app_server::types::terminal_failures::CodexAppServerTurnError;
using app_server::types::terminal_failures::CodexAppServerTurnFailure;

inline constexpr std::string_view kFollowerLogTarget = "app::agents::codex::turns::watched_threads::follower";
inline constexpr std::chrono::seconds kResubscribeDelay{1};
inline constexpr std::chrono::seconds kWatchedFailureSettlementDelay{5};
inline constexpr std::chrono::seconds kWatchedGapWait{5};

// What one subscription projects into; discarded when it ends.
struct WatchedTimelineState {
    timeline::live_timeline::output::command_output::LiveCommandOutputCache cache;
    timeline::live_timeline::LiveAppServerTurnTimeline timeline;
    timeline::live_timeline::output::command_output::LiveCommandOutputStreams streams;
};

// A failure reported by "error" (willRetry false) still waiting for its
// turn's completion.
struct WatchedFailureSettlement {
    std::string turn_id;
    CodexAppServerTurnError error;
    timeline::live_timeline::LiveMonoTime deadline;
};

struct WatchedThreadTerminalOutcome {
    enum class Kind { Completed, Interrupted, Failed };
    std::string turn_id;
    Kind kind = Kind::Completed;
    std::optional<CodexAppServerTurnFailure> failure;  // Failed only
};

// The follower task body; spawned once per registry entry.
platform::async::Task<void> follow_watched_codex_thread(std::shared_ptr<platform::shell::AppHandle> app,
                                                        std::string app_session_id, std::string thread_id,
                                                        std::optional<approval_observer::WatchedThreadSource> initial_source,
                                                        platform::async::WatchReceiver<bool> stop);

// One second, or until the stop value changes; true means stop.
platform::async::Task<bool> wait_before_resubscribe(observations::stop_race::StopSignal& stop);

// Records, updates or consumes the pending failure; returns the notification,
// a matching completion turned into a failed one.
CodexAppServerNotification reconcile_watched_failure_settlement(std::string_view thread_id,
                                                                CodexAppServerNotification notification,
                                                                std::optional<WatchedFailureSettlement>& pending,
                                                                timeline::live_timeline::LiveMonoTime now);

// The "turn/completed" the app-server never sent for a pending failure.
CodexAppServerNotification synthesized_failed_completion(std::string_view thread_id,
                                                         const WatchedFailureSettlement& pending);

std::optional<WatchedThreadTerminalOutcome> watched_thread_terminal_outcome(
    const CodexAppServerNotification& notification);

// The run event of the watched run: no operation id, the thread id as run id.
nlohmann::json watched_thread_terminal_payload(std::string_view app_session_id, std::string_view thread_id,
                                               std::string_view turn_id, const WatchedThreadTerminalOutcome& outcome,
                                               std::int64_t timestamp_ms);

namespace subscription {

// One subscription: approval observation, the activity, then observation
// stopped whatever the activity's end; true means stop.
platform::async::Task<bool> follow_watched_thread_subscription(std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::string app_session_id, std::string thread_id,
                                                               std::optional<std::string> project_directory,
                                                               approval_observer::WatchedThreadSource source,
                                                               observations::stop_race::StopSignal& stop);

// The notification loop of one subscription; true means stop. The client's
// end counts as the end of its notification stream.
platform::async::Task<bool> follow_watched_thread_activity(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id,
    std::optional<std::string> project_directory, std::shared_ptr<app_server::CodexAppServerClient> client,
    platform::async::BroadcastReceiver<CodexAppServerNotification> notifications,
    observations::stop_race::StopSignal& stop);

platform::async::Task<WatchedTimelineState> prepare_watched_timeline(std::shared_ptr<platform::shell::AppHandle> app,
                                                                     std::string app_session_id, std::string thread_id);

} // namespace subscription

} // namespace tovalo::agents::codex::turns::watched_threads::follower
