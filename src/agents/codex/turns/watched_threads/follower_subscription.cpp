/*
 * Runs a single subscription as a loop over whatever comes first: a notification, a change of the
 * stop value, the client's end or a deadline. Each notification goes through failure
 * reconciliation, which may set or consume the pending failure, and then into the projection
 * together with the subscription's state. A pending failure gives the loop its deadline, and when
 * that passes a failed completion is synthesized. A lag hands over to a second, time-limited loop
 * that never returns to the first. Approval observation is started before the loop and stopped
 * after it, and the result tells the follower whether to stop or subscribe again.
 */
#include "agents/codex/turns/watched_threads/follower.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/turns/observations/observed_approval_requests/observed_approval_requests.hpp"
#include "agents/codex/turns/observations/stop_race.hpp"
#include "agents/codex/turns/watched_threads/projection.hpp"
#include "agents/codex/turns/watched_threads/registry.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <array>
#include <variant>

namespace tovalo::agents::codex::turns::watched_threads::follower::subscription {

namespace {

using app_server::types::notifications::ErrorReported;
using app_server::types::notifications::TurnCompleted;
using SubscriptionEvents = observations::stop_race::BroadcastEvents<CodexAppServerNotification>;
using SubscriptionNext = SubscriptionEvents::Next;

// Carries no data; its type alone tells a passed deadline from the other two results of a wait.
struct SubscriptionDeadlinePassed {};
using SubscriptionWait =
    std::variant<observations::stop_race::StopChanged, SubscriptionNext, SubscriptionDeadlinePassed>;

// What one subscription's loop works with.
struct SubscriptionActivity {
    std::shared_ptr<platform::shell::AppHandle> app;
    std::string app_session_id;
    std::string thread_id;
    std::optional<std::string> project_directory;
    // Changed by the projection with each notification and gone with the activity, so the next
    // subscription begins with a newly prepared state.
    WatchedTimelineState state;
    // While this is set, its deadline limits the waits of both loops; when it is empty, the main
    // loop waits without a time limit.
    std::optional<WatchedFailureSettlement> pending;
};

// Holds its own reference to the client for as long as it waits. The send result is ignored
// because the receiver may already be gone.
platform::async::Task<void> forward_client_closed(std::shared_ptr<app_server::CodexAppServerClient> client,
                                                  platform::async::Sender<bool> out) {
    co_await client->wait_until_closed();
    (void)co_await out.send(true);
}

// The end of the client's actor. The notification broadcast is shared with
// every handle on the client and so never ends while the follower holds one:
// a stopped app-server is told by its actor's end instead.
class SubscriptionClientClosed {
public:
    explicit SubscriptionClientClosed(std::shared_ptr<app_server::CodexAppServerClient> client)
        : closed_(make_closed(std::move(client))) {}
    // Lent by reference so that every wait reads the same channel; this object has to outlive
    // those waits.
    platform::async::Receiver<bool>& receiver() { return closed_.receiver; }

private:
    // The receiver and the task that feeds it are made together and kept as one value, so the
    // constructor can set both from one call. The forwarder is declared last and is therefore
    // destroyed first, before the receiver.
    struct Closed {
        platform::async::Receiver<bool> receiver;
        observations::stop_race::detail::AbortOnExit forwarder;
    };
    static Closed make_closed(std::shared_ptr<app_server::CodexAppServerClient> client) {
        // One slot is enough because the forwarder sends a single value, which can stay there
        // until the loop next waits.
        auto [sender, receiver] = platform::async::channel<bool>(1);
        auto handle = platform::async::spawn_with_handle(forward_client_closed(std::move(client), std::move(sender)));
        return Closed{std::move(receiver), observations::stop_race::detail::AbortOnExit(std::move(handle))};
    }
    Closed closed_;
};

// The next notification, a change of the stop value, the client's end (as
// the stream's end), or the deadline; the check order is random on every
// wake-up.
platform::async::Task<SubscriptionWait> next_subscription_event(
    SubscriptionEvents& events, observations::stop_race::StopSignal& stop,
    std::optional<timeline::live_timeline::LiveMonoTime> deadline, SubscriptionClientClosed& client_closed) {
    platform::async::ReceiverSource<bool> stop_source(stop.changes());
    platform::async::ReceiverSource<SubscriptionNext> event_source(events.receiver());
    platform::async::ReceiverSource<bool> closed_source(client_closed.receiver());
    // The order fixes the indexes tested below: 0 is the stop value, 1 a notification, 2 the
    // client's end. Reordering the array means changing those tests too.
    const std::array<platform::async::SelectSource*, 3> sources{&stop_source, &event_source, &closed_source};
    std::optional<platform::async::Duration> bound;
    if (deadline) {
        const auto now = timeline::live_timeline::live_monotonic_now();
        // A deadline already past gives a zero wait, not a negative one: with the deadline at 105
        // s the bound is 2 s at 103 s and zero at 106 s.
        bound = *deadline > now ? std::chrono::duration_cast<platform::async::Duration>(*deadline - now)
                                : platform::async::Duration::zero();
    }
    const auto picked = co_await platform::async::select(sources, bound);
    if (!picked) co_return SubscriptionDeadlinePassed{};
    // Returned for a change to false as well, so callers must look at the stop field before they
    // end.
    if (*picked == 0) co_return observations::stop_race::detail::stop_change(stop_source.take());
    if (*picked == 2) {
        (void)closed_source.take();
        // Reported as a closed broadcast, so callers handle the client's end and the stream's end
        // in one branch.
        co_return SubscriptionNext(std::unexpected(platform::async::BroadcastError(platform::async::Closed{})));
    }
    auto next = event_source.take();
    // An empty take means the event channel itself has ended, which is also reported as closed.
    if (!next) co_return SubscriptionNext(std::unexpected(platform::async::BroadcastError(platform::async::Closed{})));
    co_return std::move(*next);
}

platform::async::Task<void> apply_watched_notification(SubscriptionActivity& activity,
                                                       CodexAppServerNotification notification) {
    co_await projection::apply_watched_thread_notification(std::move(notification), activity.app_session_id,
                                                           activity.thread_id, activity.project_directory,
                                                           activity.app, activity.state);
}

// Nothing terminal will come: a pending failure is applied as the turn's
// failed completion, else the active turn of the pair is abandoned.
platform::async::Task<void> settle_pending_or_abandon(SubscriptionActivity& activity) {
    // Emptied before the await, so this failure cannot be applied a second time.
    if (auto pending = std::exchange(activity.pending, std::nullopt)) {
        co_await apply_watched_notification(activity, synthesized_failed_completion(activity.thread_id, *pending));
        co_return;
    }
    // With no active turn there is nothing to abandon and the call does nothing.
    if (auto active = watched_thread_active_turn_id(*activity.app, activity.app_session_id, activity.thread_id)) {
        (void)abandon_watched_thread_timeline_turn(*activity.app, activity.app_session_id, activity.thread_id, *active);
    }
}

// A completion counts whatever its status, an error only when it will not be retried; both must
// name this thread.
bool is_terminal_of_thread(const CodexAppServerNotification& notification, std::string_view thread_id) {
    if (const auto* completed = notification.get_if<TurnCompleted>()) return completed->thread_id == thread_id;
    if (const auto* error = notification.get_if<ErrorReported>()) {
        return error->thread_id == thread_id && !error->will_retry;
    }
    return false;
}

void log_skipped_notifications(std::string_view thread_id, std::uint64_t missed) {
    LOG_WARN(kFollowerLogTarget, "Watched Codex thread '{}' skipped {} live notifications", thread_id, missed);
}

// After a lag: what arrives within 5 seconds (or until the pending failure's
// earlier deadline) settles the turn; true means stop.
platform::async::Task<bool> await_watched_terminal_after_gap(SubscriptionActivity& activity, SubscriptionEvents& events,
                                                             observations::stop_race::StopSignal& stop,
                                                             SubscriptionClientClosed& client_closed) {
    // Fixed once before the loop, so neither further notifications nor another lag can prolong the
    // wait.
    const auto gap_deadline = timeline::live_timeline::live_monotonic_now() + kWatchedGapWait;
    for (;;) {
        auto deadline = gap_deadline;
        // The earlier deadline wins: after a lag at 100 s the wait ends at 105 s, or at 103 s if a
        // failure was already pending until then.
        if (activity.pending && activity.pending->deadline < deadline) deadline = activity.pending->deadline;
        auto next = co_await next_subscription_event(events, stop, deadline, client_closed);
        if (auto* changed = std::get_if<observations::stop_race::StopChanged>(&next)) {
            if (changed->stop) co_return true;
            continue;
        }
        if (std::holds_alternative<SubscriptionDeadlinePassed>(next)) {
            // Either deadline ends here, with a pending failure settled as failed or, without one,
            // the active turn abandoned. The false result makes the follower subscribe again.
            co_await settle_pending_or_abandon(activity);
            co_return false;
        }
        auto& received = std::get<SubscriptionNext>(next);
        if (!received) {
            if (const auto* lagged = std::get_if<platform::async::Lagged>(&received.error())) {
                log_skipped_notifications(activity.thread_id, lagged->missed);
                // A second lag is only logged; the terminal notification may still be among those
                // left to read.
                continue;
            }
            co_await settle_pending_or_abandon(activity);
            co_return false;
        }
        // Other notifications are dropped during the gap rather than projected.
        if (!is_terminal_of_thread(*received, activity.thread_id)) continue;
        auto reconciled = reconcile_watched_failure_settlement(activity.thread_id, std::move(*received),
                                                               activity.pending,
                                                               timeline::live_timeline::live_monotonic_now());
        // A final error only sets or updates the pending failure here and is not projected itself.
        // If it arrives at 102 s its own deadline is 107 s, but the gap's 105 s comes first and
        // settles it then.
        if (!reconciled.is<TurnCompleted>()) continue;
        co_await apply_watched_notification(activity, std::move(reconciled));
        co_return false;
    }
}

} // namespace

platform::async::Task<WatchedTimelineState> prepare_watched_timeline(std::shared_ptr<platform::shell::AppHandle> app,
                                                                     std::string app_session_id, std::string thread_id) {
    namespace command_output = timeline::live_timeline::output::command_output;
    WatchedTimelineState state{command_output::LiveCommandOutputCache::open(*app),
                               timeline::live_timeline::LiveAppServerTurnTimeline::with_canonical_thread(thread_id),
                               {}};
    // A cache that could not be opened is logged and not fatal: the state is returned with the
    // error still in its store, and the subscription goes on.
    if (!state.cache.store) {
        co_await command_output::log_command_output_cache_failure("watched_thread_initialization",
                                                                  state.cache.store.error(), app_session_id,
                                                                  std::nullopt, thread_id, std::nullopt, std::nullopt);
    }
    co_return state;
}

platform::async::Task<bool> follow_watched_thread_activity(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id,
    std::optional<std::string> project_directory, std::shared_ptr<app_server::CodexAppServerClient> client,
    platform::async::BroadcastReceiver<CodexAppServerNotification> notifications,
    observations::stop_race::StopSignal& stop) {
    // Watching starts before the timeline is prepared, so a client that ends in the meantime is
    // noticed at the first wait.
    SubscriptionClientClosed client_closed(std::move(client));
    // The app and the ids are passed as copies here because the activity takes over the originals
    // next.
    auto state = co_await prepare_watched_timeline(app, app_session_id, thread_id);
    SubscriptionActivity activity{std::move(app), std::move(app_session_id), std::move(thread_id),
                                  std::move(project_directory), std::move(state), std::nullopt};
    SubscriptionEvents events(std::move(notifications));
    for (;;) {
        std::optional<timeline::live_timeline::LiveMonoTime> deadline;
        // Read again in each round, since the last notification may have set, replaced or cleared
        // the pending failure.
        if (activity.pending) deadline = activity.pending->deadline;
        auto next = co_await next_subscription_event(events, stop, deadline, client_closed);
        if (auto* changed = std::get_if<observations::stop_race::StopChanged>(&next)) {
            if (changed->stop) co_return true;
            continue;
        }
        if (std::holds_alternative<SubscriptionDeadlinePassed>(next)) {
            // Settles the turn without ending the subscription: pending is now empty, so the next
            // wait has no deadline and later turns are still followed.
            if (auto pending = std::exchange(activity.pending, std::nullopt)) {
                co_await apply_watched_notification(activity,
                                                    synthesized_failed_completion(activity.thread_id, *pending));
            }
            continue;
        }
        auto& received = std::get<SubscriptionNext>(next);
        if (received) {
            // Must come before the projection, which would otherwise see the completion with its
            // original status instead of Failed.
            auto reconciled = reconcile_watched_failure_settlement(activity.thread_id, std::move(*received),
                                                                   activity.pending,
                                                                   timeline::live_timeline::live_monotonic_now());
            // Errors are projected too, including one that has just become the pending failure.
            co_await apply_watched_notification(activity, std::move(reconciled));
            continue;
        }
        if (const auto* lagged = std::get_if<platform::async::Lagged>(&received.error())) {
            log_skipped_notifications(activity.thread_id, lagged->missed);
            // The gap loop's result is the result of the whole subscription. After a lag that does
            // not end in a stop, the follower starts over with a new source and state.
            co_return co_await await_watched_terminal_after_gap(activity, events, stop, client_closed);
        }
        // The stream closed: the app-server was replaced or stopped.
        co_await settle_pending_or_abandon(activity);
        // False, because a closed stream is no stop: the follower waits and prepares a new source.
        co_return false;
    }
}

platform::async::Task<bool> follow_watched_thread_subscription(std::shared_ptr<platform::shell::AppHandle> app,
                                                               std::string app_session_id, std::string thread_id,
                                                               std::optional<std::string> project_directory,
                                                               approval_observer::WatchedThreadSource source,
                                                               observations::stop_race::StopSignal& stop) {
    // Started before the activity so that approval requests are observed throughout it. The client
    // is copied because the activity needs it too, while the approvals are moved out of the
    // source.
    auto observer = observations::observed_approval_requests::ObservedApprovalRequests::start_with_scope(
        source.client, std::move(source.approvals), app, app_session_id, thread_id, source.root_thread_id, thread_id,
        thread_id, false);
    const bool stopped = co_await follow_watched_thread_activity(std::move(app), std::move(app_session_id), thread_id,
                                                                 std::move(project_directory), source.client,
                                                                 std::move(source.notifications), stop);
    // Awaited before returning, so the observer of this subscription has been stopped by the time
    // the follower can start the next one.
    co_await observer.stop();
    co_return stopped;
}

} // namespace tovalo::agents::codex::turns::watched_threads::follower::subscription
