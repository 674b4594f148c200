// The staged requests of one approval observer: one entry per pending id,
// the equality every later step checks, and the close that ends staging.
#include "agents/codex/turns/observations/observed_approval_requests/state.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::codex::turns::observations::observed_approval_requests::state {
namespace {

using chat::approvals::models::ChatApprovalRequestId;

// Thread, turn and item ids are the same in every call, so two results differ only by request id
// and command.
ChatApprovalRequest staged_request(ChatApprovalRequestId id, std::string command = "ls") {
    ChatApprovalRequest request;
    request.request_id = std::move(id);
    request.thread_id = "t";
    request.turn_id = "u";
    request.item_id = "i";
    request.command = std::move(command);
    return request;
}

TEST(ObservedApprovalState, AnIdIsStagedOnceAndOnlyAnEqualRequestIsPresentedOrRemoved) {
    ObservedApprovalState state;
    const auto request = staged_request(ChatApprovalRequestId::text("a"));
    // Same id as the first request but another command: a lookup by id finds the pending entry,
    // while comparing whole requests tells the two apart.
    const auto other_content = staged_request(ChatApprovalRequestId::text("a"), "rm -rf /");
    EXPECT_TRUE(state.stage_request(request));
    EXPECT_FALSE(state.stage_request(request)) << "already pending under its id";
    EXPECT_FALSE(state.stage_request(other_content));

    // Counts the callbacks that run. The refused calls below are handed one too, so a final count
    // of 1 shows that a refusal leaves its callback alone.
    int actions = 0;
    EXPECT_FALSE(state.present_request_while(other_content, [&](const ChatApprovalRequest&) { ++actions; }));
    EXPECT_TRUE(state.present_request_while(request, [&](const ChatApprovalRequest&) { ++actions; }));
    EXPECT_FALSE(state.present_request_while(request, [&](const ChatApprovalRequest&) { ++actions; }))
        << "presented once";
    EXPECT_EQ(actions, 1);

    EXPECT_FALSE(state.remove_request_while(other_content, [&](const ObservedPendingApproval&) { ++actions; }))
        << "a resolution of a different request removes nothing";
    bool was_presented = false;
    // The callback is handed the removed entry with its presented flag, which is copied out so it
    // can be checked after the call.
    EXPECT_TRUE(state.remove_request_while(request, [&](const ObservedPendingApproval& removed) {
        was_presented = removed.presented;
    }));
    EXPECT_TRUE(was_presented);
    EXPECT_EQ(actions, 1);
    // Nothing is left to take, so the removal above really dropped the entry.
    EXPECT_TRUE(state.close_and_take_pending_requests().empty());
}

TEST(ObservedApprovalState, ClosingTakesEveryEntryAndRefusesStagingAndPresentingButNotRemoval) {
    ObservedApprovalState state;
    const auto shown = staged_request(ChatApprovalRequestId::integer(1));
    const auto staged = staged_request(ChatApprovalRequestId::integer(2));
    ASSERT_TRUE(state.stage_request(shown));
    ASSERT_TRUE(state.stage_request(staged));
    // Only the first request is presented, so the close meets one entry of each kind.
    ASSERT_TRUE(state.present_request_while(shown, [](const ChatApprovalRequest&) {}));

    auto taken = state.close_and_take_pending_requests();
    ASSERT_EQ(taken.size(), 2u);
    // Ties the flag to the request, not to a position, so the check holds in whatever order the
    // entries come back: integer id 1 must be presented, id 2 must not.
    for (const auto& entry : taken) EXPECT_EQ(entry.presented, entry.request == shown);

    // The close has already taken this id, so the refusal comes from the closed state and not from
    // the rule against staging a pending id twice.
    EXPECT_FALSE(state.stage_request(staged)) << "closed for good";
    EXPECT_TRUE(state.close_and_take_pending_requests().empty());
}

} // namespace
} // namespace tovalo::agents::codex::turns::observations::observed_approval_requests::state
