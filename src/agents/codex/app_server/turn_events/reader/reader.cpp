// Reading one turn to its end: receiving with short polls so that controls
// are seen, delivering, the grace after a final error, the drain after the
// end, and the clean-up of approvals and the route.
#include "agents/codex/app_server/turn_events/reader/reader.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/turn_events/reader/delivery.hpp"
#include "agents/codex/app_server/turn_events/reader/post_terminal.hpp"
#include "agents/codex/app_server/turn_events/reader/turn_controls.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace tovalo::agents::codex::app_server {

using platform::async::Task;
using turn_events::reader::CodexAppServerTurnEventHandler;
using turn_events::reader::PendingTurnApprovals;
using turn_events::reader::TurnReadResult;
using turn_events::reader::delivery::TurnDeliveryState;
using types::notifications::CodexAppServerNotification;
using types::terminal_failures::CodexAppServerTurnFailure;
using types::terminal_failures::CodexAppServerTurnTerminalStatus;
using types::terminal_failures::TerminalStatusKind;
using TurnNotificationReceiver = platform::async::Receiver<CodexAppServerNotification>;
namespace delivery_outcome = turn_events::reader::delivery::outcome;

namespace turn_events::reader {

// In this code it wraps errors that come back from the turn's event handler, so a failing handler
// is reported with the Transport kind too.
CodexAppServerTurnFailure turn_transport_failure(const AppError& error) {
    return CodexAppServerTurnFailure::transport_with_status(types::terminal_failures::CodexAppServerTurnFailureKind::Transport,
                                                            error.to_string());
}

CodexAppServerTurnFailure notification_stream_closed_failure() {
    return CodexAppServerTurnFailure::transport_with_status(
        types::terminal_failures::CodexAppServerTurnFailureKind::NotificationStreamClosed,
        std::string(kNotificationStreamClosed));
}

} // namespace turn_events::reader

namespace {

using namespace std::chrono_literals;

// Controls are looked at between polls, so an interrupt waits at most this
// long plus the notification in hand.
constexpr platform::async::Duration kTurnPollWait = 100ms;
// This bounds each single wait, not the whole drain: notifications arriving 50 ms apart keep the
// drain going until a gap of 75 ms.
constexpr platform::async::Duration kPostTerminalDrainWait = 75ms;
// How long "turn/completed" may take after an error that will not be retried.
constexpr platform::async::Duration kFinalErrorGrace = 5s;

// Kept apart from StreamClosed because the read loop polls again after an empty wait but ends the
// turn when the channel is closed.
struct NothingYet {};
struct StreamClosed {};
using Received = std::variant<NothingYet, StreamClosed, CodexAppServerNotification>;

// Waits for one notification for at most `wait` and tells three results apart: time ran out,
// channel closed, or a notification taken.
Task<Received> receive_turn_notification(TurnNotificationReceiver& notifications, platform::async::Duration wait) {
    platform::async::ReceiverSource<CodexAppServerNotification> source(notifications);
    std::array<platform::async::SelectSource*, 1> sources{&source};
    auto picked = co_await platform::async::select(sources, wait);
    // Nothing picked means the wait ran out. A picked source is ready, which covers both a waiting
    // notification and a closed channel; take() tells which.
    if (!picked) co_return NothingYet{};
    auto taken = source.take();
    if (!taken) co_return StreamClosed{};
    co_return std::move(*taken);
}

Task<turn_events::reader::delivery::TurnDeliveryOutcome> deliver_turn_notification(
    CodexAppServerClient& client, CodexAppServerTurnEventHandler& handler, const CodexAppServerNotification& notification,
    TurnDeliveryState& state) {
    co_return co_await turn_events::reader::delivery::deliver_matching_turn_notification(client, handler, notification,
                                                                                         state);
}

// The error may be empty; the turn then counts as failed without details.
CodexAppServerTurnFailure failed_with(std::optional<types::terminal_failures::CodexAppServerTurnError> error) {
    return CodexAppServerTurnFailure::terminal(CodexAppServerTurnTerminalStatus::from_status_name("failed"),
                                               std::move(error));
}

// Late notifications of the turn still count (their text included) until one
// wait ends empty; only a handler error matters of their outcomes.
Task<std::optional<AppError>> drain_post_terminal_turn_notifications(CodexAppServerClient& client,
                                                                      CodexAppServerTurnEventHandler& handler,
                                                                      TurnNotificationReceiver& notifications,
                                                                      TurnDeliveryState& state) {
    for (;;) {
        auto received = co_await receive_turn_notification(notifications, kPostTerminalDrainWait);
        auto* notification = std::get_if<CodexAppServerNotification>(&received);
        // A closed stream ends the drain just as an empty wait does, so a turn that has completed
        // does not fail because its channel closed afterwards.
        if (!notification) co_return std::nullopt;
        auto outcome = co_await deliver_turn_notification(client, handler, *notification, state);
        if (auto* failed = std::get_if<delivery_outcome::HandlerError>(&outcome)) co_return std::move(failed->error);
    }
}

// The order matters. The drain comes first because late notifications may still add text or
// resolve an approval; whatever is pending after it is expired, then the route is forgotten, and
// the text is moved out last. A handler error in the first two steps turns the completed turn into
// a transport failure.
Task<TurnReadResult> finish_completed_turn(CodexAppServerClient& client, CodexAppServerTurnEventHandler& handler,
                                           TurnNotificationReceiver& notifications, TurnDeliveryState& state) {
    if (auto failed = co_await drain_post_terminal_turn_notifications(client, handler, notifications, state)) {
        co_return std::unexpected(turn_events::reader::turn_transport_failure(*failed));
    }
    auto expired = co_await client.expire_pending_turn_approvals(handler, state.pending_approvals, state.thread_id,
                                                                 state.turn_id);
    if (!expired) co_return std::unexpected(turn_events::reader::turn_transport_failure(expired.error()));
    // The two error returns above skip this call because dispatch_turn_event forgets the route
    // itself when the handler fails.
    co_await client.forget_turn_route(state.thread_id, state.turn_id);
    co_return std::move(state.agent_text);
}

// Unlike the completed path, this one does not drain: notifications still queued are left unread
// and the text gathered so far is not returned.
Task<TurnReadResult> finish_failed_turn(CodexAppServerClient& client, CodexAppServerTurnEventHandler& handler,
                                        TurnDeliveryState& state, CodexAppServerTurnFailure failure) {
    co_return std::unexpected(co_await client.turn_connection_lost(handler, state.thread_id, state.turn_id,
                                                                   state.pending_approvals, std::move(failure)));
}

} // namespace

// The ids are taken by value so that they live in the coroutine's own frame while the handler is
// awaited; they are needed only when it fails.
Task<Result<void>> CodexAppServerClient::dispatch_turn_event(CodexAppServerTurnEventHandler& handler,
                                                             types::turn_requests::CodexAppServerTurnEvent event,
                                                             std::string thread_id, std::string turn_id) {
    auto handled = co_await handler.handle_turn_event(std::move(event));
    if (handled) co_return Result<void>{};
    // The actor stops routing to a reader that gave up, and declines the
    // turn's open approvals.
    co_await forget_turn_route(std::move(thread_id), std::move(turn_id));
    co_return Err(std::move(handled).error());
}

Task<Result<void>> CodexAppServerClient::expire_pending_turn_approvals(CodexAppServerTurnEventHandler& handler,
                                                                       PendingTurnApprovals& pending,
                                                                       std::string thread_id, std::string turn_id) {
    // `pending` is emptied before the first dispatch. If three approvals are open and the handler
    // fails on the second, the third gets no event and a later call finds nothing left to expire.
    auto events = turn_events::reader::delivery::take_expired_approval_events(pending);
    for (auto& event : events) {
        // The ids are copied for each event, as the next round needs them again.
        auto dispatched = co_await dispatch_turn_event(handler, std::move(event), thread_id, turn_id);
        if (!dispatched) co_return dispatched;
    }
    co_return Result<void>{};
}

// Ends a failed turn: expires its approvals, settles which failure is reported, then forgets the
// route. The failure passed in is the one returned, even when the handler fails during the expiry.
Task<CodexAppServerTurnFailure> CodexAppServerClient::turn_connection_lost(CodexAppServerTurnEventHandler& handler,
                                                                          std::string thread_id, std::string turn_id,
                                                                          PendingTurnApprovals& pending,
                                                                          CodexAppServerTurnFailure failure) {
    auto expired = co_await expire_pending_turn_approvals(handler, pending, thread_id, turn_id);
    std::optional<AppError> expiry_error;
    if (!expired) expiry_error = std::move(expired).error();
    auto kept = turn_events::reader::post_terminal::preserve_primary_turn_failure(thread_id, turn_id, std::move(failure),
                                                                                 expiry_error);
    // Runs whether or not the expiry worked. After a handler error the route was already forgotten
    // in dispatch_turn_event, so forget_turn_route is then called a second time for the same turn.
    co_await forget_turn_route(std::move(thread_id), std::move(turn_id));
    co_return kept;
}

// Each round looks at controls, then at the grace deadline, then waits for one notification and
// delivers it. Every way out but a handler error goes through finish_completed_turn or
// finish_failed_turn, which clean up approvals and the route. The handler is held by reference and
// must outlive the task; the receivers belong to it.
Task<TurnReadResult> CodexAppServerClient::read_turn_to_completion_with_events(
    std::string thread_id, std::string turn_id, TurnNotificationReceiver notifications,
    std::optional<platform::async::Receiver<types::turn_requests::CodexAppServerTurnControl>> controls,
    CodexAppServerTurnEventHandler& handler, std::optional<platform::async::Duration> quiet_bound) {
    TurnDeliveryState state{std::move(thread_id), std::move(turn_id), {}, std::nullopt, {}};
    // Empty until a final error is recorded; from then on the turn must end before this time.
    std::optional<platform::async::Clock::MonoTime> grace_deadline;
    const auto clock = co_await platform::async::current_clock();
    // Until the turn's first notification: past it, nobody runs the turn.
    std::optional<platform::async::Clock::MonoTime> quiet_deadline;
    // Without a bound the reader waits for the first notification for as long as the channel stays
    // open.
    if (quiet_bound) quiet_deadline = clock->monotonic_now() + *quiet_bound;
    for (;;) {
        if (controls) {
            // A status returned here ends the turn at once, without waiting for "turn/completed".
            // It is checked before each receive, so it also takes precedence over notifications
            // already queued.
            auto status = co_await turn_events::reader::turn_controls::handle_pending_turn_controls(
                *this, *controls, state.thread_id, state.turn_id);
            if (status && status->kind == TerminalStatusKind::Completed) {
                co_return co_await finish_completed_turn(*this, handler, notifications, state);
            }
            // Any status other than completed becomes the turn's failure, with the status kept and
            // no error attached.
            if (status) {
                co_return co_await finish_failed_turn(*this, handler, state,
                                                      CodexAppServerTurnFailure::terminal(std::move(*status), std::nullopt));
            }
        }

        platform::async::Duration wait = kTurnPollWait;
        if (grace_deadline) {
            const auto now = clock->monotonic_now();
            // Checked before receiving, so once the grace is over a queued notification is no
            // longer read. The recorded error is still set here: only the delivery of the turn's
            // end takes it, and that ends the loop.
            if (now >= *grace_deadline) {
                co_return co_await finish_failed_turn(*this, handler, state, failed_with(state.recorded_error));
            }
            // Shortens the last poll to what is left of the grace: with 40 ms remaining it waits
            // 40 ms instead of 100, and the next round finds the deadline reached.
            wait = std::min(wait, std::chrono::duration_cast<platform::async::Duration>(*grace_deadline - now));
        }
        auto received = co_await receive_turn_notification(notifications, wait);
        if (std::holds_alternative<NothingYet>(received)) {
            // Looked at only after an empty poll, so a notification that is already waiting wins
            // over an expired bound. The bound can be overrun by about one poll.
            if (quiet_deadline && clock->monotonic_now() >= *quiet_deadline) {
                // Best effort: an app-server that does not run the turn may refuse.
                nlohmann::json params = nlohmann::json::object();
                params["threadId"] = state.thread_id;
                params["turnId"] = state.turn_id;
                (void)co_await request("turn/interrupt", std::move(params));
                // The turn is reported as interrupted whatever the request answered, but only
                // after the request has been awaited.
                co_return co_await finish_failed_turn(
                    *this, handler, state,
                    CodexAppServerTurnFailure::terminal(CodexAppServerTurnTerminalStatus::from_status_name("interrupted"),
                                                        std::nullopt));
            }
            continue;
        }
        // Any notification on this channel lifts the quiet bound for good, even one that delivery
        // then ignores.
        quiet_deadline.reset();
        if (std::holds_alternative<StreamClosed>(received)) {
            // A recorded error says more than the closed stream does.
            auto failure = state.recorded_error ? failed_with(state.recorded_error)
                                                : turn_events::reader::notification_stream_closed_failure();
            co_return co_await finish_failed_turn(*this, handler, state, std::move(failure));
        }

        // The notification is passed by reference and stays alive in `received`, which belongs to
        // this coroutine, until the delivery is done.
        auto outcome = co_await deliver_turn_notification(*this, handler, std::get<CodexAppServerNotification>(received),
                                                          state);
        // With final errors at 0 s and 4 s the turn still fails at 5 s, but with the second error,
        // since delivery overwrites the recorded one. Reading goes on meanwhile, so a
        // "turn/completed" within the grace decides the outcome instead.
        if (std::holds_alternative<delivery_outcome::ErrorRecorded>(outcome)) {
            // A later final error never moves the deadline.
            if (!grace_deadline) grace_deadline = clock->monotonic_now() + kFinalErrorGrace;
        } else if (std::holds_alternative<delivery_outcome::Completed>(outcome)) {
            co_return co_await finish_completed_turn(*this, handler, notifications, state);
        } else if (auto* failed = std::get_if<delivery_outcome::Failed>(&outcome)) {
            // The failure was settled by completed_turn_outcome, which has already weighed the
            // recorded error, so it is passed on as it is. A Continue outcome matches none of
            // these branches and starts the next round.
            co_return co_await finish_failed_turn(*this, handler, state, std::move(failed->failure));
        } else if (auto* handler_failed = std::get_if<delivery_outcome::HandlerError>(&outcome)) {
            // The dispatch forgot the route; the approvals are neither
            // expired nor reported.
            co_return std::unexpected(turn_events::reader::turn_transport_failure(handler_failed->error));
        }
    }
}

} // namespace tovalo::agents::codex::app_server
