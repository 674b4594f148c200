// The approval requests an app-server has asked and the desktop has not yet
// answered, owned by the actor and touched only there.
#pragma once

#include "agents/codex/app_server/approvals/resolution.hpp"
#include "chat/approvals/models.hpp"
#include "platform/async/clock.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::app_server::approvals::pending {

using chat::approvals::models::ChatApprovalRequest;
using chat::approvals::models::ChatApprovalRequestId;
using MonoTime = platform::async::Clock::MonoTime;

// A request that only observers received must be claimed within this time.
inline constexpr std::chrono::seconds kClaimDeadline{30};

enum class PendingApprovalDelivery { LiveTurn, Observers };
enum class PendingApprovalClaim { HeldByTurn, Claimed, AwaitingClaim };

struct PendingInboundApproval {
    ChatApprovalRequest request;
    std::vector<PendingApprovalDelivery> deliveries; // without repeats, in first-use order
    PendingApprovalClaim claim = PendingApprovalClaim::HeldByTurn;
    std::optional<MonoTime> claim_deadline; // set only while awaiting a claim

    // The live turn holds its request without deadline; observers must claim
    // theirs within the claim deadline from `now`.
    static PendingInboundApproval create(ChatApprovalRequest request, PendingApprovalDelivery delivery, MonoTime now);

    bool delivered_to(PendingApprovalDelivery delivery) const;
    void add_delivery(PendingApprovalDelivery delivery);
    // Awaiting a claim again, the deadline counted from `now`.
    void await_claim(MonoTime now);
};

// Keyed by request id; a text id and an integer id never match. Kept in
// arrival order, which is the order turns and shutdown decline in.
class PendingInboundApprovals {
public:
    const PendingInboundApproval* get(const ChatApprovalRequestId& id) const;
    PendingInboundApproval* get(const ChatApprovalRequestId& id);
    // Replaces an entry with the same id.
    void insert(PendingInboundApproval entry);
    std::optional<PendingInboundApproval> remove(const ChatApprovalRequestId& id);
    // The stored request when the resolution may answer it, else the error text.
    std::expected<ChatApprovalRequest, std::string> checked(const CodexAppServerApprovalResolution& resolution) const;
    // Nothing for an unknown id; the error text, leaving the entry, when the
    // server names another thread; else the removed entry.
    std::expected<std::optional<PendingInboundApproval>, std::string> remove_for_server_resolution(
        const std::string& thread_id, const ChatApprovalRequestId& request_id);
    std::vector<ChatApprovalRequest> requests_for_turn(const std::string& thread_id, const std::string& turn_id) const;
    // Requests whose claim deadline is set and not later than `now`.
    std::vector<ChatApprovalRequest> expired_unclaimed_requests(MonoTime now) const;
    std::vector<PendingInboundApproval> drain();
    std::optional<MonoTime> earliest_claim_deadline() const;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<PendingInboundApproval> entries_;
};

} // namespace tovalo::agents::codex::app_server::approvals::pending
