/*
 * Keeps an entry in `pending_` for an approval request that found a consumer, until its answer is
 * written to the app-server or the app-server settles it itself. Intake offers a request to the
 * live turn first and to broadcast observers second; the turn holds what it was given, while
 * observers must claim theirs before a deadline. Except at shutdown, ending an approval here means
 * writing the answer, then removing the entry, then telling the consumers, so a failed write
 * leaves the entry for another try. Writes suspend, so entries are looked up again by id
 * afterwards instead of through an old pointer.
 */
#include "agents/codex/app_server/actor/approvals/router.hpp"

#include "agents/codex/app_server/approvals/protocol/responses.hpp"
#include "error/app_error.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server::actor::approvals {

using json = nlohmann::json;
using app_server::approvals::pending::PendingApprovalClaim;
using platform::async::Task;
using types::notifications::ApprovalRequested;
using types::notifications::ApprovalResolved;
using types::notifications::CodexAppServerNotification;
using types::notifications::TurnRouteKey;
namespace responses = app_server::approvals::protocol::responses;

namespace {

constexpr std::string_view kTarget = "app::agents::codex::app_server::actor::approvals";

// Delivery, the liveness test and the resolved event look the route up by this same thread and
// turn pair, so they agree on which route a request belongs to.
TurnRouteKey key_of(const ChatApprovalRequest& request) { return {request.thread_id, request.turn_id}; }

std::string_view send_failure_text(notification_routing::delivery::RouteSendFailure reason) {
    return reason == notification_routing::delivery::RouteSendFailure::Full ? "channel full" : "channel closed";
}

} // namespace

// The route table stays the actor's and is held by reference, so it must outlive the router;
// routes the actor adds or erases show at the next lookup.
AppServerApprovalRouter::AppServerApprovalRouter(notification_routing::RouteTable& routes,
                                                 platform::async::BroadcastSender<ChatApprovalEvent> events,
                                                 std::shared_ptr<platform::async::Clock> clock)
    : routes_(routes), events_(std::move(events)), clock_(std::move(clock)) {}

// Returns the first consumer that took the request, or nothing. It does not touch `pending_`: what
// no delivery means is up to the caller, which declines a new request but keeps a replayed one.
std::optional<PendingApprovalDelivery> AppServerApprovalRouter::deliver_request(const ChatApprovalRequest& request) {
    const TurnRouteKey key = key_of(request);
    if (auto route = routes_.find(key); route != routes_.end()) {
        // Does not wait for room: a full or closed channel is logged and the request falls through
        // to the observers, so a slow reader cannot stall the actor.
        auto sent = route->second.try_send(CodexAppServerNotification{ApprovalRequested{request}});
        if (sent) return PendingApprovalDelivery::LiveTurn;
        LOG_WARN(kTarget, "Could not route approval '{}:{}': {}", key.thread_id, key.turn_id,
                 send_failure_text(sent.error().reason));
    }
    // The receiver count spares building the event when nobody listens; the result of the send
    // then decides whether an observer was reached.
    if (events_.receiver_count() > 0 && events_.send(ChatApprovalEvent{ChatApprovalEvent::Requested{request}}) > 0) {
        return PendingApprovalDelivery::Observers;
    }
    return std::nullopt;
}

// A closed route still in the table counts as gone, but a full one counts as live. A turn that is
// merely slow to read therefore keeps the approvals it holds when they are replayed.
bool AppServerApprovalRouter::live_turn_route_exists(const ChatApprovalRequest& request) const {
    auto route = routes_.find(key_of(request));
    return route != routes_.end() && !route->second.is_closed();
}

// Works out the entry a replay leaves behind, without touching table or channels. Release comes
// before the new delivery: an entry held by a turn whose route is gone first goes back to awaiting
// a claim, and a delivery to observers then finds that deadline running and leaves it alone. With
// no delivery at all it keeps awaiting, so the expiry can end it.
PendingInboundApproval AppServerApprovalRouter::retained_replayed_approval(
    PendingInboundApproval stored, ChatApprovalRequest replayed, std::optional<PendingApprovalDelivery> delivered,
    bool live_route_exists) const {
    const auto now = clock_->monotonic_now();
    // An entry already claimed by an observer is left as it is, since its holder does not depend
    // on the turn's route.
    if (!live_route_exists && stored.claim == PendingApprovalClaim::HeldByTurn) stored.await_claim(now);
    stored.request = std::move(replayed);
    if (delivered) {
        stored.add_delivery(*delivered);
        if (stored.claim == PendingApprovalClaim::AwaitingClaim) {
            if (*delivered == PendingApprovalDelivery::Observers) {
                // A deadline already running is kept; restarting it at each replay would let an
                // often replayed request put off its expiry without end.
                if (!stored.claim_deadline) stored.await_claim(now);
            } else {
                // The turn took the request again and answers for it, so no claim is awaited and
                // the deadline goes.
                stored.claim = PendingApprovalClaim::HeldByTurn;
                stored.claim_deadline.reset();
            }
        }
    }
    return stored;
}

// A known id is either a replay, which is delivered again, or a conflict, which is declined; a new
// id gets an entry only once a consumer took it. An error returned from here is a failed write.
Task<Result<void>> AppServerApprovalRouter::handle_request(ChatApprovalRequest request, ApprovalResponseWriter& writer) {
    const std::string id_text = request.request_id.to_string();
    if (const PendingInboundApproval* stored = pending_.get(request.request_id)) {
        // The start time is no part of what is asked, and a request without
        // one is given its time of arrival, another for every replay: the
        // first time stands, and only the rest tells a replay from a conflict.
        request.started_at_ms = stored->request.started_at_ms;
        if (stored->request != request) {
            LOG_WARN(kTarget, "Declining conflicting approval request id '{}'", id_text);
            // The answer is built from the stored request before the write suspends, and `stored`
            // is not used after it: the table may have changed by then.
            auto written = co_await cleanup::write_approval_response(writer,
                                                                     responses::decline_approval_response(stored->request));
            // Leaving here keeps the stored entry, which can still be resolved, declined or
            // expired.
            if (!written) co_return written;
            if (auto removed = pending_.remove(request.request_id)) emit_resolved(*removed, ChatApprovalDecision::Decline);
            co_return Result<void>{};
        }
        // The request now carries the first start time, so the copy a consumer receives matches
        // the stored one in the exact comparisons of `claim_request` and `decline_exact_requests`.
        // Nothing suspends from here to the write-back, so the entry looked up below is still
        // there.
        const bool live = live_turn_route_exists(request);
        auto delivered = deliver_request(request);
        if (!delivered) LOG_WARN(kTarget, "Preserving replayed approval request '{}' because delivery was unavailable", id_text);
        // Kept in its place: the table's order is the order requests arrived.
        PendingInboundApproval* entry = pending_.get(request.request_id);
        *entry = retained_replayed_approval(std::move(*entry), std::move(request), delivered, live);
        co_return Result<void>{};
    }
    // Tested before delivery, so no consumer is shown a request it has no way to answer. With no
    // entry and no delivery there is no resolved event to send either.
    if (request.available_decisions.empty()) {
        LOG_WARN(kTarget, "Declining approval request '{}' with no supported decisions", id_text);
        co_return co_await cleanup::write_approval_response(writer, responses::decline_approval_response(request));
    }
    auto delivered = deliver_request(request);
    if (!delivered) {
        LOG_WARN(kTarget, "Declining approval request '{}' with no live consumer", id_text);
        co_return co_await cleanup::write_approval_response(writer, responses::decline_approval_response(request));
    }
    // Filed after delivery, but with no suspension in between: a claim or decision sent by a quick
    // consumer is handled on the actor task later and finds the entry.
    pending_.insert(PendingInboundApproval::create(std::move(request), *delivered, clock_->monotonic_now()));
    co_return Result<void>{};
}

Task<Result<void>> AppServerApprovalRouter::reject_malformed_approval_request(json message, std::string error,
                                                                              ApprovalResponseWriter& writer) {
    // A message that is not an object counts as one without an id. Without an id no error can be
    // matched to a request, so success is returned and the actor goes on; an id that is present
    // but null is echoed like any other value.
    auto id = message.is_object() ? message.find("id") : message.end();
    if (!message.is_object() || id == message.end()) {
        LOG_WARN(kTarget, "Ignoring malformed approval request without id: {}", error);
        co_return Result<void>{};
    }
    json rejection = json::object();
    rejection["id"] = *id;
    rejection["error"] = {{"code", -32602}, {"message", std::move(error)}};
    co_return co_await cleanup::write_approval_response(writer, std::move(rejection));
}

// Tells the consumers recorded as having received the request, which can be both: a request first
// given to the turn and replayed to observers is announced on both channels. No decision means the
// app-server settled it itself.
void AppServerApprovalRouter::emit_resolved(const PendingInboundApproval& entry,
                                            std::optional<ChatApprovalDecision> decision) {
    if (entry.delivered_to(PendingApprovalDelivery::LiveTurn)) {
        // The route may have been erased since delivery, and then the turn is not told. Callers
        // that drop a route therefore decline the turn's approvals first.
        if (auto route = routes_.find(key_of(entry.request)); route != routes_.end()) {
            (void)route->second.send_reliably(CodexAppServerNotification{ApprovalResolved{entry.request, decision}});
        }
    }
    if (entry.delivered_to(PendingApprovalDelivery::Observers) && events_.receiver_count() > 0) {
        events_.send(ChatApprovalEvent{ChatApprovalEvent::Resolved{entry.request, decision}});
    }
}

// False means there is nothing to claim: the entry is gone, held by a turn or already claimed. An
// error means the id now stands for another request than the caller saw, so a claim must not carry
// over to it.
Result<bool> AppServerApprovalRouter::claim_request(const ChatApprovalRequest& request) {
    PendingInboundApproval* entry = pending_.get(request.request_id);
    if (!entry) return false;
    if (entry->request != request) {
        return Err(AppError::validation_error(fmt::format("approval request id '{}' no longer identifies the observed request",
                                                          request.request_id.to_string())));
    }
    // Of two observers claiming the same request, the first gets true and the second false,
    // because the first claim changed this state.
    if (entry->claim != PendingApprovalClaim::AwaitingClaim) return false;
    entry->claim = PendingApprovalClaim::Claimed;
    entry->claim_deadline.reset();
    return true;
}

// Writes no answer, since the app-server already regards the request as settled. A mismatch is
// logged and dropped; an id with nothing pending passes silently.
void AppServerApprovalRouter::handle_server_resolution(const std::string& thread_id,
                                                       const ChatApprovalRequestId& request_id) {
    auto removed = pending_.remove_for_server_resolution(thread_id, request_id);
    if (!removed) {
        LOG_WARN(kTarget, "Ignoring mismatched server request resolution: {}", removed.error());
        return;
    }
    if (*removed) emit_resolved(**removed, std::nullopt);
}

// The stored request and the decision are both checked before anything is written, so an invalid
// resolution leaves the entry untouched and can be sent again corrected.
Task<Result<void>> AppServerApprovalRouter::resolve(CodexAppServerApprovalResolution resolution,
                                                    ApprovalResponseWriter& writer) {
    auto stored = pending_.checked(resolution);
    if (!stored) co_return Err(AppError::validation_error(std::move(stored).error()));
    auto response = responses::approval_response(*stored, resolution.decision);
    if (!response) co_return Err(AppError::validation_error(std::move(response).error()));
    auto written = co_await cleanup::write_approval_response(writer, std::move(*response));
    if (!written) co_return written;
    auto removed = pending_.remove(resolution.request_id);
    // The entry was removed while the write was suspended. The caller gets an error although the
    // answer went out, and no second resolved event is sent from here.
    if (!removed) {
        co_return Err(AppError::validation_error(
            fmt::format("approval request '{}' was resolved concurrently", error::cap_input(resolution.request_id.to_string()))));
    }
    emit_resolved(*removed, resolution.decision);
    co_return Result<void>{};
}

// Goes on after a failure. With three requests of which the second write fails, the first and
// third are removed and announced, the second stays with a new deadline, and its error is
// returned.
Task<Result<void>> AppServerApprovalRouter::decline_exact_requests(std::vector<ChatApprovalRequest> requests,
                                                                   ApprovalResponseWriter& writer) {
    std::optional<AppError> first_error;
    for (const ChatApprovalRequest& request : requests) {
        const PendingInboundApproval* stored = pending_.get(request.request_id);
        // Skipped without an error: the request has ended already, or its id now stands for
        // another one that nobody asked to decline.
        if (!stored || stored->request != request) continue;
        auto written = co_await cleanup::write_approval_response(writer, responses::decline_approval_response(stored->request));
        if (written) {
            if (auto removed = pending_.remove(request.request_id)) emit_resolved(*removed, ChatApprovalDecision::Decline);
            continue;
        }
        LOG_WARN(kTarget, "Failed to decline approval '{}': {}", request.request_id.to_string(), written.error().to_string());
        // Tried again by the expiry once the fresh deadline passes.
        if (PendingInboundApproval* still = pending_.get(request.request_id)) still->await_claim(clock_->monotonic_now());
        if (!first_error) first_error = std::move(written).error();
    }
    if (first_error) co_return Err(std::move(*first_error));
    co_return Result<void>{};
}

// The strings are taken by value because the coroutine may outlive the caller's arguments. The
// turn's requests are collected before the first write, so removals during the loop do not disturb
// the list.
Task<Result<void>> AppServerApprovalRouter::decline_turn(std::string thread_id, std::string turn_id,
                                                         ApprovalResponseWriter& writer) {
    co_return co_await decline_exact_requests(pending_.requests_for_turn(thread_id, turn_id), writer);
}

// Unlike the other endings, this empties the table before writing. A decline that fails is thus
// not tried again, and its consumers get no resolved event.
Task<void> AppServerApprovalRouter::decline_all(ApprovalResponseWriter& writer) {
    for (PendingInboundApproval& entry : pending_.drain()) {
        auto written = co_await cleanup::write_approval_response(writer, responses::decline_approval_response(entry.request));
        if (written) {
            emit_resolved(entry, ChatApprovalDecision::Decline);
        } else {
            LOG_WARN(kTarget, "Failed to decline approval during shutdown: {}", written.error().to_string());
        }
    }
}

Task<Result<void>> AppServerApprovalRouter::expire_unclaimed_requests(ApprovalResponseWriter& writer) {
    const auto now = clock_->monotonic_now();
    std::vector<ChatApprovalRequest> expired = pending_.expired_unclaimed_requests(now);
    if (expired.empty()) co_return Result<void>{};
    // Deadlines are moved on before the declines are written. Each write may take up to 5 s, so
    // three expired requests can take 15 s, and `next_claim_deadline` would otherwise keep naming
    // a time already past.
    for (const ChatApprovalRequest& request : expired) {
        PendingInboundApproval* entry = pending_.get(request.request_id);
        if (entry && entry->claim == PendingApprovalClaim::AwaitingClaim) entry->await_claim(now);
    }
    LOG_WARN(kTarget, "Declining {} unclaimed approval request(s)", expired.size());
    co_return co_await decline_exact_requests(std::move(expired), writer);
}

// Intake, claims, failed declines and endings all shift this time, so it has to be read afresh
// after them, not kept.
std::optional<platform::async::Clock::MonoTime> AppServerApprovalRouter::next_claim_deadline() const {
    return pending_.earliest_claim_deadline();
}

} // namespace tovalo::agents::codex::app_server::actor::approvals
