/*
 * Decides for each notification with a routing key whether it goes to a registered route, into the
 * pending buffer or out to the broadcasts, in that order of preference. While a start or resume
 * request is pending, the buffer holds what arrives for its turns; registering a route and
 * replaying the key's queue then hands it over. Queues whose request has gone are pruned, and only
 * their agent communications survive. Terminal notifications take the reliable path throughout,
 * while the others may be dropped when there is no room.
 */
#include "agents/codex/app_server/notification_routing/routing.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovalo::agents::codex::app_server::notification_routing {

namespace {

constexpr std::string_view kTarget = "app::agents::codex::app_server::notification_routing";

bool is_communication(const CodexAppServerNotification& notification) {
    return notification.completed_agent_communication().has_value();
}

} // namespace

// Counted afresh over all keys, so kPendingRegistrationLimit is one budget shared by the buffered
// turns, not a limit for each.
std::size_t PendingRegistrationBuffer::total() const {
    std::size_t total = 0;
    for (const auto& [key, queue] : queues_) total += queue.size();
    return total;
}

// The pointer leads into the buffer's own storage: a later append, take or evict_first can
// invalidate it.
const std::deque<CodexAppServerNotification>* PendingRegistrationBuffer::queue(const TurnRouteKey& key) const {
    for (const auto& [stored, queue] : queues_) {
        if (stored == key) return &queue;
    }
    return nullptr;
}

std::optional<std::deque<CodexAppServerNotification>> PendingRegistrationBuffer::take(const TurnRouteKey& key) {
    auto it = std::find_if(queues_.begin(), queues_.end(), [&](const auto& entry) { return entry.first == key; });
    if (it == queues_.end()) return std::nullopt;
    auto queue = std::move(it->second);
    queues_.erase(it);
    return queue;
}

// Gives copies, so a caller can take queues out while it walks the list.
std::vector<TurnRouteKey> PendingRegistrationBuffer::keys() const {
    std::vector<TurnRouteKey> keys;
    for (const auto& [key, queue] : queues_) keys.push_back(key);
    return keys;
}

std::optional<CodexAppServerNotification> PendingRegistrationBuffer::evict_first(
    const std::function<bool(const CodexAppServerNotification&)>& victim) {
    for (auto entry = queues_.begin(); entry != queues_.end(); ++entry) {
        auto& queue = entry->second;
        auto found = std::find_if(queue.begin(), queue.end(), victim);
        if (found == queue.end()) continue;
        CodexAppServerNotification evicted = std::move(*found);
        queue.erase(found);
        // No empty queue stays behind, which is what lets empty() look at the list of keys alone.
        // The erase invalidates the loop's iterator, so the function must return straight after
        // it.
        if (queue.empty()) queues_.erase(entry);
        return evicted;
    }
    return std::nullopt;
}

void PendingRegistrationBuffer::append(const TurnRouteKey& key, CodexAppServerNotification notification) {
    for (auto& [stored, queue] : queues_) {
        if (stored == key) {
            queue.push_back(std::move(notification));
            return;
        }
    }
    // A key that was taken or evicted down to nothing starts again at the end of the list, behind
    // keys that appeared in the meantime.
    queues_.emplace_back(key, std::deque<CodexAppServerNotification>{});
    queues_.back().second.push_back(std::move(notification));
}

bool pending_registration_claims_route(const actor::pending::PendingAppServerRequests& pending, const TurnRouteKey& key) {
    using namespace actor::pending;
    // One request can claim several keys at once: a resume of thread t1 with no expected turn
    // claims t1:u1 and t1:u2, but one that expects u1 claims only the first. Requests waiting for
    // other kinds of reply claim nothing.
    for (const auto& [id, request] : pending) {
        if (const auto* start = std::get_if<TurnStartReply>(&request.reply)) {
            if (start->thread_id == key.thread_id) return true;
        } else if (const auto* resume = std::get_if<ResumeReply>(&request.reply)) {
            if (resume->thread_id == key.thread_id &&
                (!resume->expected_turn_id || *resume->expected_turn_id == key.turn_id)) {
                return true;
            }
        }
    }
    return false;
}

std::optional<CodexAppServerUnroutedAgentCommunication> buffer_pending_start_notification(
    PendingRegistrationBuffer& buffer, CodexAppServerNotification notification) {
    auto key = notification.route_key();
    if (!key) return std::nullopt;
    if (buffer.total() < kPendingRegistrationLimit) {
        buffer.append(*key, std::move(notification));
        return std::nullopt;
    }
    // Best-effort notifications make room first; messages between agents and
    // turn ends are kept as long as anything else can go.
    if (buffer.evict_first([](const CodexAppServerNotification& held) { return !held.is_terminal() && !is_communication(held); })) {
        buffer.append(*key, std::move(notification));
        return std::nullopt;
    }
    if (notification.is_terminal()) {
        // The pass above found nothing ordinary, so a victim here is an agent communication, which
        // goes back to the caller for broadcast. The terminal notification is stored even without
        // a victim: with 4096 terminal ones held, the buffer grows to 4097.
        auto evicted = buffer.evict_first([](const CodexAppServerNotification& held) { return !held.is_terminal(); });
        buffer.append(*key, std::move(notification));
        if (evicted) return evicted->completed_agent_communication();
        return std::nullopt;
    }
    // The newcomer itself is not stored. If it is an agent communication it goes back for
    // broadcast; an ordinary notification ends here.
    return notification.completed_agent_communication();
}

// Has to run after the route is registered and before route_notification handles another
// notification of this key, or the newer one would reach the reader ahead of the buffered ones.
// The queue leaves the buffer at once, so whatever the route refuses is gone.
void replay_pending_start_notifications(PendingRegistrationBuffer& buffer, const TurnRouteKey& key,
                                        TurnNotificationRoute& route) {
    auto queue = buffer.take(key);
    if (!queue) return;
    for (auto& notification : *queue) {
        if (notification.route_key() != key) continue;
        if (notification.is_terminal()) {
            if (!route.send_reliably(std::move(notification))) {
                LOG_WARN(kTarget, "Dropping buffered critical codex app-server notifications for closed turn route '{}:{}'",
                         key.thread_id, key.turn_id);
                return;
            }
            continue;
        }
        // Once a terminal notification has gone to the overflow queue, ordinary ones behind it are
        // refused as full until the drain task catches up. That drops just the one at hand, and
        // the loop goes on because a later terminal one can still be queued.
        auto sent = route.try_send(std::move(notification));
        if (sent) continue;
        if (sent.error().reason == delivery::RouteSendFailure::Closed) {
            LOG_WARN(kTarget, "Dropping buffered codex app-server notifications for closed turn route '{}:{}'",
                     key.thread_id, key.turn_id);
            return;
        }
        LOG_WARN(kTarget, "Dropping buffered codex app-server notification for full turn route '{}:{}'", key.thread_id,
                 key.turn_id);
    }
}

std::vector<CodexAppServerUnroutedAgentCommunication> prune_unclaimed_pending_registration_notifications(
    PendingRegistrationBuffer& buffer, const actor::pending::PendingAppServerRequests& pending) {
    std::vector<CodexAppServerUnroutedAgentCommunication> communications;
    // Walks a copy of the keys because take erases from the list underneath. Each key is stored
    // once, so take finds a queue for each and the dereference below holds.
    for (const TurnRouteKey& key : buffer.keys()) {
        if (pending_registration_claims_route(pending, key)) continue;
        auto queue = buffer.take(key);
        for (const auto& notification : *queue) {
            if (auto communication = notification.completed_agent_communication()) {
                communications.push_back(std::move(*communication));
            }
        }
    }
    return communications;
}

void publish_unrouted_thread_activity(platform::async::BroadcastSender<CodexAppServerNotification>& broadcast,
                                      const CodexAppServerNotification& notification) {
    if (broadcast.receiver_count() == 0) return;
    broadcast.send(notification);
}

void broadcast_unrouted_agent_communications(
    platform::async::BroadcastSender<CodexAppServerUnroutedAgentCommunication>& broadcast,
    std::vector<CodexAppServerUnroutedAgentCommunication> communications) {
    for (auto& communication : communications) broadcast.send(std::move(communication));
}

void route_notification(RouteTable& routes, PendingRegistrationBuffer& buffer,
                        const actor::pending::PendingAppServerRequests& pending, ClientBroadcasts& broadcasts,
                        CodexAppServerNotification notification) {
    // Copied out before the notification is moved, since the lookups and log lines below still
    // need it. A notification without a key goes nowhere from here, not even to the broadcasts.
    auto key = notification.route_key();
    if (!key) return;
    // A registered route wins even when its reader has closed: the notification is then dropped
    // with a warning instead of being buffered or broadcast. The entry stays until
    // register_turn_route replaces it or other code removes it.
    if (auto route = routes.find(*key); route != routes.end()) {
        if (notification.is_terminal()) {
            if (!route->second.send_reliably(std::move(notification))) {
                LOG_WARN(kTarget,
                         "Could not deliver critical codex app-server notification because turn route '{}:{}' closed",
                         key->thread_id, key->turn_id);
            }
        } else if (!route->second.try_send(std::move(notification))) {
            LOG_WARN(kTarget, "Dropping codex app-server notification for closed or full turn route '{}:{}'",
                     key->thread_id, key->turn_id);
        }
        return;
    }
    if (pending_registration_claims_route(pending, *key)) {
        if (auto communication = buffer_pending_start_notification(buffer, std::move(notification))) {
            broadcasts.communications.send(std::move(*communication));
        }
        return;
    }
    // Sent by reference first, so the notification is still whole for the communication check
    // below. An agent communication therefore goes out on both broadcasts.
    publish_unrouted_thread_activity(broadcasts.notifications, notification);
    if (auto communication = notification.completed_agent_communication()) {
        broadcasts.communications.send(std::move(*communication));
    } else if (notification.is_terminal()) {
        LOG_WARN(kTarget, "Dropping terminal codex app-server notification for unregistered turn '{}:{}'",
                 key->thread_id, key->turn_id);
    }
}

} // namespace tovalo::agents::codex::app_server::notification_routing

namespace tovalo::agents::codex::app_server::actor::pending {

std::vector<types::notifications::CodexAppServerUnroutedAgentCommunication> expire_pending_app_server_requests(
    PendingAppServerRequests& table, notification_routing::PendingRegistrationBuffer& buffer, MonoTime now) {
    // Expiry comes first so that requests removed by it no longer claim their queues. Pruning
    // first would keep those queues until a later pass.
    expire_due_app_server_requests(table, now);
    return notification_routing::prune_unclaimed_pending_registration_notifications(buffer, table);
}

} // namespace tovalo::agents::codex::app_server::actor::pending

namespace tovalo::agents::codex::app_server::actor::pending::completion {

Result<notification_routing::TurnNotificationRoute> register_turn_route(notification_routing::RouteTable& routes,
                                                                        const TurnRouteKey& key,
                                                                        NotificationSender reader,
                                                                        platform::async::Runtime& rt) {
    auto existing = routes.find(key);
    if (existing != routes.end() && !existing->second.is_closed()) {
        return Err(AppError::external_service_error(fmt::format(
            "codex app-server turn route '{}:{}' is already registered", key.thread_id, key.turn_id)));
    }
    // Created only after the check, because creating a route also starts its drain task.
    auto route = notification_routing::TurnNotificationRoute::create(std::move(reader), rt);
    // Overwrites the entry of a closed route, which a plain insert would leave in place. The copy
    // returned shares its state with the one in the table.
    routes.insert_or_assign(key, route);
    return route;
}

Result<notification_routing::TurnNotificationRoute> register_turn_route(notification_routing::RouteTable& routes,
                                                                        const TurnRouteKey& key,
                                                                        NotificationSender reader) {
    return register_turn_route(routes, key, std::move(reader), platform::async::Runtime::global());
}

} // namespace tovalo::agents::codex::app_server::actor::pending::completion
