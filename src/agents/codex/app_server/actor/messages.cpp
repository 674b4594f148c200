/*
 * Sorts each message of the child through a fixed chain of tests, where the first that consumes it
 * ends the work: app tool call, settings change, approval, other server request, login, response,
 * and last notification. Responses are matched by id to the pending request, whose caller gets a
 * reply and, for a turn, a route. Notifications update shared settings and approvals before being
 * routed. App tool calls run as tasks of their own and pass their reply back through a channel, so
 * a long call does not hold up the actor.
 */
#include "agents/codex/app_server/actor/messages.hpp"

#include "agents/codex/app_server/app_tools.hpp"
#include "agents/codex/app_server/approvals/protocol/parsing.hpp"
#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/app_server/notifications/parse_notification.hpp"
#include "agents/codex/app_server/registry/descendant_threads.hpp"
#include "agents/codex/child_threads/signal.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/worker_core/codex.hpp"

#include <fmt/format.h>

#include <limits>

namespace tovalo::agents::codex::app_server::actor::messages {

using json = nlohmann::json;
using platform::async::Task;
using types::notifications::CodexAppServerNotification;
using types::notifications::TurnRouteKey;

namespace {

constexpr std::string_view kTarget = kActorTarget;

// Accepts non-negative integers alone: 7 gives 7, while -1, 7.5 and the string "7" give nothing,
// and such a message is then treated as a notification.
std::optional<std::uint64_t> response_id(const json& message) {
    const json* id = json_members::member(message, "id");
    if (!id) return std::nullopt;
    if (id->is_number_unsigned()) return id->get<std::uint64_t>();
    // The JSON library keeps a parsed 7 as unsigned, but a value built from a signed integer stays
    // signed; this branch accepts that one too.
    if (id->is_number_integer() && id->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id->get<std::int64_t>());
    return std::nullopt;
}

// Registers the route of a started or rejoined turn; the caller gets the
// registration's error instead of its result when it fails.
Result<notification_routing::TurnNotificationRoute> register_route(ActorContext& ctx, const TurnRouteKey& key,
                                                                   notification_routing::delivery::NotificationSender reader) {
    return pending::completion::register_turn_route(ctx.routes, key, std::move(reader), *ctx.rt);
}

// Hands a new route the notifications of its turn that arrived before it was registered. Without
// this the reader would miss the start of the turn.
void replay_into_route(ActorContext& ctx, const TurnRouteKey& key) {
    auto route = ctx.routes.find(key);
    if (route != ctx.routes.end()) notification_routing::replay_pending_start_notifications(ctx.buffer, key, route->second);
}

// Settles one pending request: settings first, then the reply, then the replay into a new route,
// and last the pruning of what was kept for the request. An unknown id changes nothing.
void handle_response(ActorContext& ctx, std::uint64_t id, const json& message) {
    auto found = ctx.pending.find(id);
    if (found == ctx.pending.end()) {
        LOG_WARN(kTarget, "Ignoring codex app-server response for unknown request id {}", id);
        return;
    }
    // Taken out of the table before it is handled, so a second response with the same id is
    // ignored, and the pruning below no longer counts this request as waiting.
    pending::PendingAppServerRequest request = std::move(found->second);
    ctx.pending.erase(found);

    auto& threads = *ctx.publishers.thread_settings;
    auto& turns = *ctx.publishers.turn_settings;
    // Value requests carry their thread in the entry, a resume carries it in its reply, and a turn
    // start names none.
    std::optional<std::string> expected_thread = request.settings_thread;
    if (auto* resume = std::get_if<pending::ResumeReply>(&request.reply)) expected_thread = resume->thread_id;
    // Done before the reply goes out, so a caller that reads the settings on receiving its answer
    // finds those of this response.
    auto applied = settings::apply_thread_settings_response(threads, ctx.clock, request.settings_epoch, expected_thread,
                                                            request.method, message);
    if (applied) {
        if (auto route = request.running_resume_turn_route(message)) {
            settings::reconcile_resumed_turn_settings(threads, turns, *route, *applied);
        }
    }

    auto result = pending::app_server_response_result(request.method, message);
    if (auto* value = std::get_if<pending::ValueReply>(&request.reply)) {
        value->reply.send(std::move(result));
    } else if (auto* start = std::get_if<pending::TurnStartReply>(&request.reply)) {
        // A placeholder only: each of the four branches below replaces it.
        Result<pending::CodexAppServerTurnStart> answer = Err(AppError::internal_error("unset"));
        std::optional<TurnRouteKey> registered;
        if (!result) {
            answer = Err(std::move(result).error());
        } else if (auto turn_id = pending::turn_start_from_response(*result); !turn_id) {
            answer = Err(std::move(turn_id).error());
        } else {
            TurnRouteKey key{start->thread_id, *turn_id};
            // The route is registered before the caller is answered, so a caller told that its
            // turn started also has a working route; if registration fails, it gets that error in
            // place of the turn.
            auto route = register_route(ctx, key, std::move(start->reader));
            if (route) {
                registered = key;
                answer = pending::CodexAppServerTurnStart{start->thread_id, *turn_id};
            } else {
                answer = Err(std::move(route).error());
            }
        }
        start->reply.send(std::move(answer));
        // Replayed after the reply, so the caller has its answer before the buffered notifications
        // are put into its channel.
        if (registered) replay_into_route(ctx, *registered);
    } else if (auto* resume = std::get_if<pending::ResumeReply>(&request.reply)) {
        Result<std::optional<json>> answer = std::optional<json>();
        std::optional<TurnRouteKey> registered;
        if (!result) {
            answer = Err(std::move(result).error());
        } else {
            // Three outcomes: an error, success without a turn, or the turn itself. The test below
            // checks the first two before it looks inside the turn.
            answer = pending::rejoin_turn_from_thread_resume_response(*result, resume->thread_id, resume->expected_turn_id,
                                                                      resume->not_before_turn_id);
            // A turn that has already ended is still returned to the caller, but gets no route, as
            // nothing more is expected on it.
            if (answer && *answer && pending::turn_is_running(**answer)) {
                if (const std::string* turn_id = json_members::string_member(**answer, "id")) {
                    TurnRouteKey key{resume->thread_id, *turn_id};
                    auto route = register_route(ctx, key, std::move(resume->reader));
                    if (route) {
                        registered = key;
                    } else {
                        answer = Err(std::move(route).error());
                    }
                }
            }
        }
        resume->reply.send(std::move(answer));
        if (registered) replay_into_route(ctx, *registered);
    }

    // Must follow the replay, which reads the same buffer. With this request gone, notifications
    // kept for it may have nobody left to claim them; the agent communications among them are
    // broadcast instead of being lost.
    auto communications = notification_routing::prune_unclaimed_pending_registration_notifications(ctx.buffer, ctx.pending);
    notification_routing::broadcast_unrouted_agent_communications(ctx.publishers.broadcasts.communications,
                                                                  std::move(communications));
    ctx.clock.prune_resolved_events(ctx.pending);
}

// `message` is a reference, so the caller has to await this task and keep the message alive
// meanwhile. The two observers at the top see every notification, including those that return
// early and are not routed.
Task<void> handle_notification(ActorContext& ctx, const json& message) {
    CodexAppServerNotification parsed = notifications::parse_notification(message);
    registry::observe_descendant_thread_activity(ctx.runtime.pair(), parsed);
    child_threads::signal::signal_agent_threads_change(parsed);
    if (auto* started = parsed.get_if<types::notifications::ThreadStarted>()) {
        ctx.publishers.descendant_tracker->enqueue(ctx.descendant_sources, *started);
        co_return;
    }
    settings::record_effective_turn_settings(*ctx.publishers.thread_settings, *ctx.publishers.turn_settings, message,
                                             parsed);
    // Not routed as a notification: the approval router removes the entry and itself tells the
    // consumers that had received the request.
    if (auto* resolved = parsed.get_if<types::notifications::ServerRequestResolved>()) {
        ctx.approvals.handle_server_resolution(resolved->thread_id, resolved->request_id);
        co_return;
    }
    // The key is copied because `parsed` is moved into the routing below, after which `done` would
    // point into a moved-from value.
    std::optional<TurnRouteKey> completed;
    if (auto* done = parsed.get_if<types::notifications::TurnCompleted>()) {
        completed = TurnRouteKey{done->thread_id, done->turn_id};
        // Declined before the completion is routed, so the reader hears how its approvals ended
        // before it hears that the turn did. A failure is logged and does not hold back the
        // completion.
        auto declined = co_await ctx.approvals.decline_turn(done->thread_id, done->turn_id, ctx.writer);
        if (!declined) {
            LOG_WARN(kTarget, "Failed to decline all approvals while completing turn '{}:{}': {}", done->thread_id,
                     done->turn_id, declined.error().to_string());
        }
    }
    notification_routing::route_notification(ctx.routes, ctx.buffer, ctx.pending, ctx.publishers.broadcasts,
                                             std::move(parsed));
    if (completed) {
        ctx.publishers.turn_settings->remove(*completed);
        ctx.clock.prune_resolved_events(ctx.pending);
    }
}

} // namespace

// A failed read goes straight back to the actor loop; there is no message to handle.
Task<Result<void>> handle_app_server_read(ActorContext& ctx, Result<json> read) {
    if (!read) co_return Err(std::move(read).error());
    co_return co_await handle_app_server_message(ctx, std::move(*read));
}

// The order of the tests matters, since several kinds of message look alike: a request of the
// child carries an id just as a response does.
Task<Result<void>> handle_app_server_message(ActorContext& ctx, json message) {
    if (app_tools::is_app_tool_request(message)) {
        // Started without being awaited; the reply arrives later through `tool_responses`, and the
        // actor goes on to the next message.
        platform::async::spawn(*ctx.rt, spawn_app_tool_request(std::move(message), ctx.tool_responses));
        co_return Result<void>{};
    }
    auto& threads = *ctx.publishers.thread_settings;
    auto& turns = *ctx.publishers.turn_settings;
    if (settings::apply_thread_settings_notification(threads, turns, ctx.clock, message)) {
        ctx.clock.prune_resolved_events(ctx.pending);
        co_return Result<void>{};
    }
    // A closed or deleted thread loses its cached settings and goes on.
    (void)settings::apply_thread_lifecycle_notification(threads, turns, ctx.clock, message);

    // Yields a malformed request, a parsed one or neither. In the last case the message goes on
    // down the chain.
    auto approval = app_server::approvals::protocol::parsing::parse_approval_request(message);
    if (auto* malformed = std::get_if<app_server::approvals::protocol::parsing::MalformedApprovalRequest>(&approval)) {
        co_return co_await ctx.approvals.reject_malformed_approval_request(std::move(message), malformed->error,
                                                                           ctx.writer);
    }
    if (auto* request = std::get_if<chat::approvals::models::ChatApprovalRequest>(&approval)) {
        co_return co_await ctx.approvals.handle_request(std::move(*request), ctx.writer);
    }

    // Once the input is torn, a message with both an id and a method wants an answer and ends in
    // an error. A response has no method and a notification no id, so they pass on and are still
    // handled.
    if (ctx.server->input_torn()) {
        if (message.is_object() && message.contains("id") && message.contains("method")) {
            co_return Err(AppError::external_service_error(std::string(kPartialLineError)));
        }
    } else {
        auto answered = co_await ctx.server->handle_server_request_if_needed(message);
        if (!answered) co_return Err(std::move(answered).error());
        if (*answered) co_return Result<void>{};
    }

    if (auto login = notifications::settings::parse_account_login_completion(message)) {
        ctx.publishers.logins.send(std::move(*login));
        co_return Result<void>{};
    }
    // Comes after the tests for requests because both sides number their own: if the child's
    // request 7 got this far unrecognised, it would be taken for the answer to our request 7.
    if (auto id = response_id(message)) {
        handle_response(ctx, *id, message);
        co_return Result<void>{};
    }
    co_await handle_notification(ctx, message);
    co_return Result<void>{};
}

// Runs as a task of its own beyond the handling of the message, so it owns the message and the
// sender and takes nothing from the actor's context.
Task<void> spawn_app_tool_request(json message, platform::async::Sender<json> responses) {
    if (!app_tools::is_app_tool_request(message)) {
        LOG_WARN(kTarget, "Dropped malformed app tool request before handling");
        co_return;
    }
    json id = message.value("id", json());
    json params = message.value("params", json());
    // Points into `params`, so it must not be read after `params` is moved away in the last
    // branch.
    const std::string* tool_namespace = json_members::string_member(params, "namespace");

    json reply;
    if (tool_namespace && *tool_namespace == "tovalo") {
        const std::string* name = json_members::string_member(params, "tool");
        // A missing tool name is passed on as an empty string and missing arguments as null,
        // leaving it to the tool handler to judge them.
        std::string tool_name = name ? *name : std::string();
        const json* arguments_member = json_members::member(params, "arguments");
        json arguments = arguments_member ? *arguments_member : json();
        const services::agent_tools::route::CodexAppToolRouting routing(params);
        // `id` is not moved here, because the error reply below needs it again; the other branch
        // uses it for the last time and moves it.
        auto handled =
            co_await services::agent_tools::handle_tool_call(id, std::move(tool_name), std::move(arguments), routing);
        // A failed call still yields a reply under the same id, so the child is not left waiting
        // for one.
        reply = handled ? std::move(*handled)
                        : services::agent_tools::tool_error_response(
                              id, fmt::format("Tovalo app tool failed: {}", handled.error().to_string()));
    } else {
        reply = co_await services::agent_tools::worker_core::codex::handle_worker_call(std::move(id), std::move(params));
    }
    // The reply goes to the actor, not directly to the child. If the actor has stopped there is
    // nobody to pass it on, and it is dropped with a warning.
    auto sent = co_await responses.send(std::move(reply));
    if (!sent) LOG_WARN(kTarget, "Dropped app tool response because codex app-server actor stopped");
}

} // namespace tovalo::agents::codex::app_server::actor::messages
