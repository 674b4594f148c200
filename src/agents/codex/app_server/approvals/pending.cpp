/*
 * Keeps the approval requests that still wait for an answer and tracks how long those seen only by
 * observers may stay unclaimed. Entries sit in one vector searched linearly by request id, so a
 * pointer from a lookup lasts only until the next insert, remove or drain. A resolution is first
 * checked against its entry, which leaves it in place; taking it out is a separate step.
 */
#include "agents/codex/app_server/approvals/pending.hpp"

#include "agents/codex/app_server/approvals/protocol/responses.hpp"
#include "error/app_error.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovalo::agents::codex::app_server::approvals::pending {

PendingInboundApproval PendingInboundApproval::create(ChatApprovalRequest request, PendingApprovalDelivery delivery,
                                                      MonoTime now) {
    PendingInboundApproval entry{std::move(request), {delivery}, PendingApprovalClaim::HeldByTurn, std::nullopt};
    // The entry starts as held by the turn; a first delivery to observers switches it to awaiting
    // a claim and starts the clock at once.
    if (delivery == PendingApprovalDelivery::Observers) entry.await_claim(now);
    return entry;
}

bool PendingInboundApproval::delivered_to(PendingApprovalDelivery delivery) const {
    return std::find(deliveries.begin(), deliveries.end(), delivery) != deliveries.end();
}

void PendingInboundApproval::add_delivery(PendingApprovalDelivery delivery) {
    if (!delivered_to(delivery)) deliveries.push_back(delivery);
}

// Claim state and deadline are set together, because the expiry queries look only at the deadline.
// With `now` at 100 s the deadline is 130 s, and calling again at 120 s moves it to 150 s.
void PendingInboundApproval::await_claim(MonoTime now) {
    claim = PendingApprovalClaim::AwaitingClaim;
    claim_deadline = now + kClaimDeadline;
}

const PendingInboundApproval* PendingInboundApprovals::get(const ChatApprovalRequestId& id) const {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const PendingInboundApproval& entry) { return entry.request.request_id == id; });
    return it == entries_.end() ? nullptr : &*it;
}

PendingInboundApproval* PendingInboundApprovals::get(const ChatApprovalRequestId& id) {
    // Casting const away is sound here because this overload runs only on a non-const object, so
    // the entry found is itself mutable.
    return const_cast<PendingInboundApproval*>(std::as_const(*this).get(id));
}

void PendingInboundApprovals::insert(PendingInboundApproval entry) {
    // A repeated id overwrites the entry where it stands, so it keeps its old place in the arrival
    // order and no second entry with that id can arise.
    if (PendingInboundApproval* stored = get(entry.request.request_id)) {
        *stored = std::move(entry);
        return;
    }
    entries_.push_back(std::move(entry));
}

std::optional<PendingInboundApproval> PendingInboundApprovals::remove(const ChatApprovalRequestId& id) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const PendingInboundApproval& entry) { return entry.request.request_id == id; });
    if (it == entries_.end()) return std::nullopt;
    // The entry is moved out before the erase, which shifts later entries down over its slot and
    // keeps their order.
    PendingInboundApproval removed = std::move(*it);
    entries_.erase(it);
    return removed;
}

// Returns a copy of the request, so the caller can go on using it after the entry is removed.
std::expected<ChatApprovalRequest, std::string> PendingInboundApprovals::checked(
    const CodexAppServerApprovalResolution& resolution) const {
    const PendingInboundApproval* entry = get(resolution.request_id);
    if (!entry) {
        return std::unexpected(
            fmt::format("approval request '{}' is no longer pending", error::cap_input(resolution.request_id.to_string())));
    }
    auto valid = protocol::responses::validate_approval_resolution(entry->request, resolution);
    if (!valid) return std::unexpected(std::move(valid).error());
    return entry->request;
}

// Three outcomes: an empty optional is not an error but means nothing was pending under that id,
// while the unexpected branch is kept for a thread mismatch.
std::expected<std::optional<PendingInboundApproval>, std::string> PendingInboundApprovals::remove_for_server_resolution(
    const std::string& thread_id, const ChatApprovalRequestId& request_id) {
    const PendingInboundApproval* entry = get(request_id);
    if (!entry) return std::optional<PendingInboundApproval>();
    if (entry->request.thread_id != thread_id) {
        return std::unexpected(fmt::format(
            "serverRequest/resolved threadId '{}' does not match pending approval threadId '{}'", thread_id,
            entry->request.thread_id));
    }
    return remove(request_id);
}

// Copies rather than pointers, so the caller may remove entries while walking the result.
std::vector<ChatApprovalRequest> PendingInboundApprovals::requests_for_turn(const std::string& thread_id,
                                                                            const std::string& turn_id) const {
    std::vector<ChatApprovalRequest> out;
    for (const auto& entry : entries_) {
        if (entry.request.thread_id == thread_id && entry.request.turn_id == turn_id) out.push_back(entry.request);
    }
    return out;
}

std::vector<ChatApprovalRequest> PendingInboundApprovals::expired_unclaimed_requests(MonoTime now) const {
    std::vector<ChatApprovalRequest> out;
    for (const auto& entry : entries_) {
        // The bound is inclusive: a deadline of 130 s counts as expired at exactly 130 s. Entries
        // without a deadline never expire.
        if (entry.claim_deadline && *entry.claim_deadline <= now) out.push_back(entry.request);
    }
    return out;
}

std::vector<PendingInboundApproval> PendingInboundApprovals::drain() { return std::exchange(entries_, {}); }

// Empty when no entry has a deadline, which leaves nothing to wake up for.
std::optional<MonoTime> PendingInboundApprovals::earliest_claim_deadline() const {
    std::optional<MonoTime> earliest;
    for (const auto& entry : entries_) {
        if (entry.claim_deadline && (!earliest || *entry.claim_deadline < *earliest)) earliest = entry.claim_deadline;
    }
    return earliest;
}

} // namespace tovalo::agents::codex::app_server::approvals::pending
