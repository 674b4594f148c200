// Where each notification of a turn goes: into the turn's registered route,
// into a buffer while the turn's registration is in flight, or out to the
// client's broadcasts. Order is kept per route, and a terminal notification
// is never dropped for lack of room while its reader listens. Actor-owned.
#pragma once

#include "agents/codex/app_server/actor/pending.hpp"
#include "agents/codex/app_server/notification_routing/delivery.hpp"
#include "platform/async/channel.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovalo::agents::codex::app_server::notification_routing {

using delivery::TurnNotificationRoute;
using types::notifications::CodexAppServerNotification;
using types::notifications::CodexAppServerUnroutedAgentCommunication;
using types::notifications::TurnRouteKey;

inline constexpr std::size_t kPendingRegistrationLimit = 4096;
inline constexpr std::size_t kBroadcastCapacity = 4096;

using RouteTable = std::unordered_map<TurnRouteKey, TurnNotificationRoute>;

// Notifications of turns whose registration is in flight, queued per key in
// the order keys first appeared.
class PendingRegistrationBuffer {
public:
    std::size_t total() const;
    const std::deque<CodexAppServerNotification>* queue(const TurnRouteKey& key) const;
    std::optional<std::deque<CodexAppServerNotification>> take(const TurnRouteKey& key);
    bool empty() const { return queues_.empty(); }
    std::vector<TurnRouteKey> keys() const;

    // Removes the first notification, key by key and front to back, that
    // `victim` accepts; gives it back.
    std::optional<CodexAppServerNotification> evict_first(
        const std::function<bool(const CodexAppServerNotification&)>& victim);
    void append(const TurnRouteKey& key, CodexAppServerNotification notification);

private:
    std::vector<std::pair<TurnRouteKey, std::deque<CodexAppServerNotification>>> queues_;
};

// The client's fan-outs: every unrouted notification, and the completed
// messages between agents outside a registered turn.
struct ClientBroadcasts {
    platform::async::BroadcastSender<CodexAppServerNotification> notifications{kBroadcastCapacity};
    platform::async::BroadcastSender<CodexAppServerUnroutedAgentCommunication> communications{kBroadcastCapacity};
};

// A pending turn start claims its thread's every turn; a pending resume its
// thread's expected turn, or every turn when it expects none.
bool pending_registration_claims_route(const actor::pending::PendingAppServerRequests& pending,
                                       const TurnRouteKey& key);
// Gives back an agent communication for the unrouted broadcast, when the
// buffer had to give one up.
std::optional<CodexAppServerUnroutedAgentCommunication> buffer_pending_start_notification(
    PendingRegistrationBuffer& buffer, CodexAppServerNotification notification);
// Moves a key's queue into its newly registered route.
void replay_pending_start_notifications(PendingRegistrationBuffer& buffer, const TurnRouteKey& key,
                                        TurnNotificationRoute& route);
// Drops the queues no pending request claims any more; their agent
// communications come back, oldest first per queue.
std::vector<CodexAppServerUnroutedAgentCommunication> prune_unclaimed_pending_registration_notifications(
    PendingRegistrationBuffer& buffer, const actor::pending::PendingAppServerRequests& pending);
// No copy is made while nobody listens.
void publish_unrouted_thread_activity(platform::async::BroadcastSender<CodexAppServerNotification>& broadcast,
                                      const CodexAppServerNotification& notification);
void broadcast_unrouted_agent_communications(
    platform::async::BroadcastSender<CodexAppServerUnroutedAgentCommunication>& broadcast,
    std::vector<CodexAppServerUnroutedAgentCommunication> communications);

// The routing step for one notification that has a routing key.
void route_notification(RouteTable& routes, PendingRegistrationBuffer& buffer,
                        const actor::pending::PendingAppServerRequests& pending, ClientBroadcasts& broadcasts,
                        CodexAppServerNotification notification);

} // namespace tovalo::agents::codex::app_server::notification_routing

namespace tovalo::agents::codex::app_server::actor::pending {

// The expiry pass: due entries are answered with "codex app-server {} timed
// out before completion", then the buffer is pruned against what remains; the
// agent communications pruned come back for the unrouted broadcast.
std::vector<types::notifications::CodexAppServerUnroutedAgentCommunication> expire_pending_app_server_requests(
    PendingAppServerRequests& table, notification_routing::PendingRegistrationBuffer& buffer, MonoTime now);

} // namespace tovalo::agents::codex::app_server::actor::pending

namespace tovalo::agents::codex::app_server::actor::pending::completion {

// A vacant key, or one whose reader is gone, gets a new route for `reader`;
// an open one is refused. Gives back a copy of the route now in the table.
Result<notification_routing::TurnNotificationRoute> register_turn_route(
    notification_routing::RouteTable& routes, const TurnRouteKey& key, NotificationSender reader,
    platform::async::Runtime& rt);
Result<notification_routing::TurnNotificationRoute> register_turn_route(notification_routing::RouteTable& routes,
                                                                        const TurnRouteKey& key,
                                                                        NotificationSender reader);

} // namespace tovalo::agents::codex::app_server::actor::pending::completion
