// The part of an app-server's actor that owns every approval the app-server
// asked and the desktop has not answered: intake, delivery to the live turn
// or to observers, claims, and every way an approval ends (decision, decline,
// expiry, the app-server's own resolution). Runs on the actor task only.
#pragma once

#include "agents/codex/app_server/actor/approvals/cleanup.hpp"
#include "agents/codex/app_server/approvals/pending.hpp"
#include "agents/codex/app_server/approvals/resolution.hpp"
#include "agents/codex/app_server/notification_routing/routing.hpp"
#include "chat/approvals/models.hpp"
#include "platform/async/channel.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::app_server::actor::approvals {

using app_server::approvals::pending::PendingApprovalDelivery;
using app_server::approvals::pending::PendingInboundApproval;
using app_server::approvals::pending::PendingInboundApprovals;
using chat::approvals::models::ChatApprovalDecision;
using chat::approvals::models::ChatApprovalEvent;
using chat::approvals::models::ChatApprovalRequest;
using chat::approvals::models::ChatApprovalRequestId;

inline constexpr std::size_t kApprovalEventCapacity = 4096;

class AppServerApprovalRouter {
public:
    // `routes` is the actor's route table; `clock` times the claim deadlines.
    AppServerApprovalRouter(notification_routing::RouteTable& routes,
                            platform::async::BroadcastSender<ChatApprovalEvent> events,
                            std::shared_ptr<platform::async::Clock> clock);

    // Intake of a parsed request; a request nobody can take is declined at
    // once and leaves no entry.
    platform::async::Task<Result<void>> handle_request(ChatApprovalRequest request, ApprovalResponseWriter& writer);
    // Error -32602 with the parsing text, to the raw "id" as sent; nothing
    // without an id.
    platform::async::Task<Result<void>> reject_malformed_approval_request(nlohmann::json message, std::string error,
                                                                          ApprovalResponseWriter& writer);
    std::optional<PendingApprovalDelivery> deliver_request(const ChatApprovalRequest& request);
    void emit_resolved(const PendingInboundApproval& entry, std::optional<ChatApprovalDecision> decision);
    // True when the caller now holds the request.
    Result<bool> claim_request(const ChatApprovalRequest& request);
    void handle_server_resolution(const std::string& thread_id, const ChatApprovalRequestId& request_id);
    bool live_turn_route_exists(const ChatApprovalRequest& request) const;
    PendingInboundApproval retained_replayed_approval(PendingInboundApproval stored, ChatApprovalRequest replayed,
                                                      std::optional<PendingApprovalDelivery> delivered,
                                                      bool live_route_exists) const;

    platform::async::Task<Result<void>> resolve(CodexAppServerApprovalResolution resolution,
                                                ApprovalResponseWriter& writer);
    // Only requests still stored exactly as given; the first error, after
    // trying them all.
    platform::async::Task<Result<void>> decline_exact_requests(std::vector<ChatApprovalRequest> requests,
                                                               ApprovalResponseWriter& writer);
    platform::async::Task<Result<void>> decline_turn(std::string thread_id, std::string turn_id,
                                                     ApprovalResponseWriter& writer);
    // At the actor's end: nothing stays pending, failures are only logged.
    platform::async::Task<void> decline_all(ApprovalResponseWriter& writer);
    platform::async::Task<Result<void>> expire_unclaimed_requests(ApprovalResponseWriter& writer);

    // The actor's approval timer; none while no entry awaits a claim.
    std::optional<platform::async::Clock::MonoTime> next_claim_deadline() const;
    const PendingInboundApprovals& pending() const { return pending_; }
    platform::async::BroadcastSender<ChatApprovalEvent>& events() { return events_; }

private:
    notification_routing::RouteTable& routes_;
    platform::async::BroadcastSender<ChatApprovalEvent> events_;
    std::shared_ptr<platform::async::Clock> clock_;
    PendingInboundApprovals pending_;
};

} // namespace tovalo::agents::codex::app_server::actor::approvals
