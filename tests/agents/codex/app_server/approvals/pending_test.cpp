// The table of pending approvals: ids by kind and value, checks of answers,
// server resolutions, turns and claim deadlines.
#include "agents/codex/app_server/approvals/pending.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::app_server::approvals::pending {
namespace {

using chat::approvals::models::ChatApprovalDecision;
using namespace std::chrono_literals;

// Each request has item "i" and offers just accept and decline, so the tests can use cancel as the
// decision that is not available.
ChatApprovalRequest request(ChatApprovalRequestId id, std::string thread, std::string turn) {
    ChatApprovalRequest r;
    r.request_id = std::move(id);
    r.thread_id = std::move(thread);
    r.turn_id = std::move(turn);
    r.item_id = "i";
    r.available_decisions = {ChatApprovalDecision::Accept, ChatApprovalDecision::Decline};
    return r;
}

// A fixed point in time that is passed in wherever the time matters, so deadlines can be checked
// to the second without waiting.
const MonoTime kNow{std::chrono::seconds(1000)};

// The id's kind is part of the key: text "7" and integer 7 are different entries, although both
// are printed as '7' in error messages.
TEST(PendingInboundApprovals, TextAndIntegerIdsNeverMatch) {
    PendingInboundApprovals table;
    table.insert(PendingInboundApproval::create(request(ChatApprovalRequestId::text("7"), "t", "u"),
                                                PendingApprovalDelivery::LiveTurn, kNow));
    EXPECT_FALSE(table.get(ChatApprovalRequestId::integer(7)));
    // The lookup comes before the other checks, so an answer with the wrong kind of id is told
    // that the request is no longer pending, even though thread, turn, item and decision all fit.
    EXPECT_EQ(table.checked({ChatApprovalRequestId::integer(7), "t", "u", "i", ChatApprovalDecision::Accept}).error(),
              "approval request '7' is no longer pending");
    EXPECT_TRUE(table.checked({ChatApprovalRequestId::text("7"), "t", "u", "i", ChatApprovalDecision::Accept}));
    EXPECT_EQ(table.checked({ChatApprovalRequestId::text("7"), "t", "u", "i", ChatApprovalDecision::Cancel}).error(),
              "approval decision 'cancel' is not available for this request");
    // Removal follows the same rule: the wrong kind removes nothing, and the size below confirms
    // it.
    EXPECT_FALSE(table.remove(ChatApprovalRequestId::integer(7)));
    EXPECT_EQ(table.size(), 1u);

    // Inserting under a known id replaces the entry.
    auto replaced = request(ChatApprovalRequestId::text("7"), "t", "u2");
    table.insert(PendingInboundApproval::create(replaced, PendingApprovalDelivery::Observers, kNow));
    EXPECT_EQ(table.size(), 1u);
    // The whole request is compared, so the new turn "u2" must have replaced "u".
    EXPECT_EQ(table.get(ChatApprovalRequestId::text("7"))->request, replaced);
}

// A resolution has three outcomes: an error for a known id on another thread, success with an
// empty value for an unknown id, and success with the removed entry.
TEST(PendingInboundApprovals, ServerResolutionOfAnotherThreadLeavesTheEntry) {
    PendingInboundApprovals table;
    table.insert(PendingInboundApproval::create(request(ChatApprovalRequestId::integer(1), "t", "u"),
                                                PendingApprovalDelivery::LiveTurn, kNow));
    auto mismatch = table.remove_for_server_resolution("other", ChatApprovalRequestId::integer(1));
    EXPECT_EQ(mismatch.error(), "serverRequest/resolved threadId 'other' does not match pending approval threadId 't'");
    EXPECT_EQ(table.size(), 1u);
    // An unknown id is not an error, so the result holds a value, and that value is empty. Callers
    // have to test both layers before they use the entry.
    auto unknown = table.remove_for_server_resolution("t", ChatApprovalRequestId::integer(2));
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    auto removed = table.remove_for_server_resolution("t", ChatApprovalRequestId::integer(1));
    ASSERT_TRUE(removed && *removed);
    EXPECT_EQ((*removed)->request.thread_id, "t");
    EXPECT_TRUE(table.empty());
}

// The ids arrive as 3, 1, 2, so a table sorted by id would fail the order checks below. The entry
// in the middle belongs to another turn and is held by a live turn.
TEST(PendingInboundApprovals, TurnsDeadlinesAndDrainKeepArrivalOrder) {
    PendingInboundApprovals table;
    table.insert(PendingInboundApproval::create(request(ChatApprovalRequestId::integer(3), "t", "u"),
                                                PendingApprovalDelivery::Observers, kNow));
    table.insert(PendingInboundApproval::create(request(ChatApprovalRequestId::integer(1), "t", "v"),
                                                PendingApprovalDelivery::LiveTurn, kNow));
    table.insert(PendingInboundApproval::create(request(ChatApprovalRequestId::integer(2), "t", "u"),
                                                PendingApprovalDelivery::Observers, kNow + 5s));

    const auto* live = table.get(ChatApprovalRequestId::integer(1));
    EXPECT_EQ(live->claim, PendingApprovalClaim::HeldByTurn);
    // An entry held by its turn has no deadline, so it plays no part in the expiry checks below.
    EXPECT_EQ(live->claim_deadline, std::nullopt);
    const auto* observed = table.get(ChatApprovalRequestId::integer(3));
    EXPECT_EQ(observed->claim, PendingApprovalClaim::AwaitingClaim);
    // The deadline is the creation time plus 30 seconds. Request 2 was created 5 seconds later, so
    // its deadline is at 35 seconds.
    EXPECT_EQ(observed->claim_deadline, kNow + 30s);

    auto for_turn = table.requests_for_turn("t", "u");
    ASSERT_EQ(for_turn.size(), 2u);
    EXPECT_EQ(for_turn[0].request_id, ChatApprovalRequestId::integer(3));
    EXPECT_EQ(for_turn[1].request_id, ChatApprovalRequestId::integer(2));

    EXPECT_EQ(table.earliest_claim_deadline(), kNow + 30s);
    // The deadline itself counts as expired: nothing at 29 seconds, request 3 at 30, and requests
    // 3 and 2 at 35. Request 1 does not appear even then, as it has no deadline.
    EXPECT_TRUE(table.expired_unclaimed_requests(kNow + 29s).empty());
    EXPECT_EQ(table.expired_unclaimed_requests(kNow + 30s).size(), 1u);
    EXPECT_EQ(table.expired_unclaimed_requests(kNow + 35s).size(), 2u);

    auto drained = table.drain();
    ASSERT_EQ(drained.size(), 3u);
    // Request 1 arrived second and is drained second, whatever its id or the way it is claimed.
    EXPECT_EQ(drained[1].request.request_id, ChatApprovalRequestId::integer(1));
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.earliest_claim_deadline(), std::nullopt);
}

TEST(PendingInboundApproval, DeliveriesWithoutRepeats) {
    auto entry = PendingInboundApproval::create(request(ChatApprovalRequestId::integer(1), "t", "u"),
                                                PendingApprovalDelivery::LiveTurn, kNow);
    // The entry already has the live turn from its creation. A new delivery goes to the end, and
    // adding the live turn again changes neither the length nor the order.
    entry.add_delivery(PendingApprovalDelivery::Observers);
    entry.add_delivery(PendingApprovalDelivery::LiveTurn);
    EXPECT_EQ(entry.deliveries,
              (std::vector<PendingApprovalDelivery>{PendingApprovalDelivery::LiveTurn, PendingApprovalDelivery::Observers}));
}

} // namespace
} // namespace tovalo::agents::codex::app_server::approvals::pending
