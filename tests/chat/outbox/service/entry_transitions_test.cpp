// The list transitions of the drain, rollback, scope and ledger code.
#include "chat/outbox/entry_fixtures.hpp"
#include "chat/outbox/service/drain/claim.hpp"
#include "chat/outbox/service/ledger/commit_authority.hpp"
#include "chat/outbox/service/rollback/markers.hpp"
#include "chat/outbox/service/scope/entries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::chat::outbox::service {
namespace {

using model::records::WorkspaceChatOutboxEntry;
using model::records::WorkspaceChatOutboxHandoff;
using model::records::WorkspaceChatOutboxHandoffStage;
using model::records::WorkspaceChatOutboxStatus;
using testing::queued_entry;
using testing::sending_entry;
using Entries = std::vector<WorkspaceChatOutboxEntry>;

// Transitions that stamp updated_at take the time as an argument, so whole entries can be compared
// against this one known value instead of a clock reading.
constexpr std::int64_t kNow = 1800000000000;

// Takes the entry by value, so the caller's copy keeps its flag. Only auto_drain changes: a held
// queued entry still has status Queued.
WorkspaceChatOutboxEntry held(WorkspaceChatOutboxEntry entry) {
    entry.auto_drain = false;
    return entry;
}

TEST(OutboxDrainClaim, ClaimsTheHeadOnlyWhileItIsUnchanged) {
    // B sits at index 2 yet is the head: S ahead of it is already sending and A is held, so B is
    // the first entry that may drain by itself.
    auto head = queued_entry("B");
    head.error = "earlier failure";
    const Entries list{sending_entry("S"), held(queued_entry("A")), head, queued_entry("C")};

    const auto claimed = drain::claim_next_entry_sending_snapshot(list, head, kNow);
    ASSERT_TRUE(claimed.claimed);
    // Comparing the full list also proves that the other three entries, and the fields of B not
    // named here, stay as they were.
    auto expected = list;
    expected[2].status = WorkspaceChatOutboxStatus::Sending;
    expected[2].error.reset();
    expected[2].updated_at = kNow;
    EXPECT_EQ(claimed.entries, expected);

    struct Case {
        const char* name;
        WorkspaceChatOutboxEntry expected;
    };
    // Differs from the stored B by 1 in updated_at and nothing else, so a matching queue id alone
    // is not enough to claim. A caller with an outdated copy is refused.
    auto newer = head;
    newer.updated_at += 1;
    // The last three name entries that are in the list but may not be claimed: C stands behind B,
    // A is held, and S is already sending.
    const std::vector<Case> stale = {
        {"updatedAt changed since", newer},
        {"not the head", queued_entry("C")},
        {"a held entry", held(queued_entry("A"))},
        {"a sending entry", sending_entry("S")},
    };
    for (const auto& c : stale) {
        const auto result = drain::claim_next_entry_sending_snapshot(list, c.expected, kNow);
        EXPECT_FALSE(result.claimed) << c.name;
        EXPECT_EQ(result.entries, list) << c.name;
    }
    // With no entries there is no head, so the claim is refused rather than failing.
    const auto empty = drain::claim_next_entry_sending_snapshot({}, head, kNow);
    EXPECT_FALSE(empty.claimed);
}

TEST(OutboxRollbackTransitions, OnlyEntriesOfTheQueueId) {
    auto marked = queued_entry("A");
    marked.rollback_before_send = true;
    marked.thread_id = "th-1";
    // A twin that differs only in queue_id, so a transition that matched on the thread or the
    // marker would change it and be noticed.
    auto other = marked;
    other.queue_id = "B";
    const Entries list{marked, other};

    // Success drops the marker but keeps the thread link.
    const auto cleared = rollback::clear_rollback_marker_after_success(list, "A", kNow);
    EXPECT_FALSE(cleared[0].rollback_before_send);
    EXPECT_EQ(cleared[0].thread_id, "th-1");
    EXPECT_EQ(cleared[0].updated_at, kNow);
    EXPECT_EQ(cleared[1], other);

    // Starts again from the original list, not from the cleared one, so the marker is still set
    // here and this transition must drop it together with the link.
    const auto fresh = rollback::clear_stale_thread_link_for_fresh_retry(list, "A", kNow);
    EXPECT_EQ(fresh[0].thread_id, std::nullopt);
    EXPECT_FALSE(fresh[0].rollback_before_send);
    EXPECT_EQ(fresh[0].updated_at, kNow);
    EXPECT_EQ(fresh[1], other);
    // Queue ids are compared exactly. The leading space makes the id match nothing, and then not
    // even updated_at is stamped.
    EXPECT_EQ(rollback::clear_rollback_marker_after_success(list, " A", kNow), list);
}

TEST(OutboxScopeTransitions, UncommittedSteerReturnsByHandoffStage) {
    // Sets fields the requeue must reset (the rollback marker) beside fields it must leave alone
    // (hold_reason, thread_id and the handoff).
    const auto with_stage = [](std::string queue_id, std::optional<WorkspaceChatOutboxHandoffStage> stage) {
        auto entry = sending_entry(std::move(queue_id));
        entry.rollback_before_send = true;
        entry.hold_reason = "approval";
        entry.thread_id = "th-1";
        if (stage) entry.handoff = WorkspaceChatOutboxHandoff{"r", "t", "u", "f", *stage};
        return entry;
    };
    const Entries list{with_stage("none", std::nullopt),
                       with_stage("requested", WorkspaceChatOutboxHandoffStage::Requested),
                       with_stage("replay", WorkspaceChatOutboxHandoffStage::ReplayAuthorized),
                       with_stage("dedicated", WorkspaceChatOutboxHandoffStage::Dedicated),
                       with_stage("elsewhere", std::nullopt)};
    // The operation of "elsewhere" is left out on purpose. That entry is built like "none", so
    // only its absence from this set can keep it in place.
    const scope::OperationIds operations{"op-none", "op-requested", "op-replay", "op-dedicated"};
    const auto result = scope::requeue_uncommitted_steer_entries(list, operations, kNow);
    // "none" and "dedicated" go back to the queue, but held and with an error, so they do not
    // drain again by themselves. As expected starts from the input, the hold reason, thread and
    // handoff must survive.
    for (std::size_t i : {0U, 3U}) {
        auto expected = list[i];
        expected.status = WorkspaceChatOutboxStatus::Queued;
        expected.auto_drain = false;
        expected.rollback_before_send = false;
        expected.error = std::string(scope::kUncommittedSteerError);
        expected.updated_at = kNow;
        EXPECT_EQ(result[i], expected) << list[i].queue_id;
    }
    // Indexes 1 and 2 are named in the set but stay sending because of their stage; index 4 is not
    // named at all.
    for (std::size_t i : {1U, 2U, 4U}) EXPECT_EQ(result[i], list[i]) << list[i].queue_id;
    EXPECT_EQ(scope::requeue_uncommitted_steer_entries(list, {}, kNow), list);
}

TEST(OutboxScopeTransitions, CommittedOperationLeaves) {
    // A and C share an operation, so removal has to go on past the first match.
    const Entries list{queued_entry("A", "op-1"), sending_entry("B"), queued_entry("C", "op-1")};
    const auto result = scope::remove_committed_operation_entries(list, "op-1");
    ASSERT_EQ(result.size(), 1U);
    EXPECT_EQ(result[0].queue_id, "B");
}

TEST(OutboxLedgerTransitions, SentLeaveThenUnconfirmedAreHeld) {
    const Entries list{sending_entry("A"), sending_entry("B"), queued_entry("C")};
    // The first set holds sent operations, the second those under review. op-A is in both and
    // leaves, op-B is only under review and is held, and C is in neither.
    const auto result =
        ledger::reconcile_entry_commit_authority_snapshot(list, {"op-A"}, {"op-A", "op-B"}, kNow);
    EXPECT_TRUE(result.removed);
    ASSERT_EQ(result.entries.size(), 2U);
    EXPECT_EQ(result.entries[0].queue_id, "B");
    EXPECT_EQ(result.entries[0].status, WorkspaceChatOutboxStatus::Queued);
    EXPECT_FALSE(result.entries[0].auto_drain);
    EXPECT_EQ(result.entries[0].error, std::string(ledger::kUnconfirmedDeliveryError));
    EXPECT_EQ(result.entries[0].updated_at, kNow);
    EXPECT_EQ(result.entries[1], list[2]);

    const auto unchanged = ledger::reconcile_entry_commit_authority_snapshot(list, {}, {}, kNow);
    EXPECT_FALSE(unchanged.removed);
    EXPECT_EQ(unchanged.entries, list);
}

TEST(OutboxLedgerTransitions, ReviewEntriesAreHeldWhateverTheirStateAndOnlyRemovalsCountAsChanged) {
    auto waiting = queued_entry("A");
    waiting.hold_reason = "Waits for approval.";
    waiting.rollback_before_send = true;
    // Already has the status, hold and error that a review gives. Only its older updated_at
    // differs, which shows that such an entry is stamped again.
    auto already_held = held(queued_entry("B"));
    already_held.error = std::string(ledger::kUnconfirmedDeliveryError);
    already_held.updated_at = kNow - 5;
    auto sending = sending_entry("C");
    const Entries list{waiting, already_held, sending, queued_entry("D")};

    const auto result = ledger::reconcile_entry_commit_authority_snapshot(list, {}, {"op-A", "op-B", "op-C"}, kNow);
    // Three entries are rewritten below, yet the flag stays false: it reports removals, not edits.
    EXPECT_FALSE(result.removed);
    ASSERT_EQ(result.entries.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        auto want = list[i];
        want.status = WorkspaceChatOutboxStatus::Queued;
        want.auto_drain = false;
        want.rollback_before_send = false;
        want.error = std::string(ledger::kUnconfirmedDeliveryError);
        want.updated_at = kNow;
        EXPECT_EQ(result.entries[i], want) << list[i].queue_id;
    }
    EXPECT_EQ(result.entries[0].hold_reason, "Waits for approval.");
    EXPECT_EQ(result.entries[3], list[3]);

    // Sent and under review at once: it leaves, it is not held.
    const auto sent = ledger::reconcile_entry_commit_authority_snapshot(list, {"op-C"}, {"op-C"}, kNow);
    EXPECT_TRUE(sent.removed);
    // A and B are not in the review set this time, so they keep their old fields, including the
    // updated_at of kNow - 5.
    EXPECT_EQ(sent.entries, (Entries{list[0], list[1], list[3]}));
}

TEST(OutboxLedgerTransitions, SentEntriesLeaveInOrderAndChangedMeansFewer) {
    const Entries list{queued_entry("A", "op-1"), sending_entry("B"), queued_entry("C", "op-1"), queued_entry("D")};
    // An id that no entry carries, such as op-gone, is ignored. A and C leave for op-1, and B and
    // D keep their order.
    const auto removed = ledger::remove_sent_operation_entries_from_snapshot(list, {"op-1", "op-gone"});
    EXPECT_TRUE(removed.removed);
    EXPECT_EQ(removed.entries, (Entries{list[1], list[3]}));

    // Neither an empty set nor a set without a match removes anything. "op-1 " with its trailing
    // space is not op-1.
    for (const scope::OperationIds& sent : {scope::OperationIds{}, scope::OperationIds{"op-gone", "op-1 "}}) {
        const auto kept = ledger::remove_sent_operation_entries_from_snapshot(list, sent);
        EXPECT_FALSE(kept.removed);
        EXPECT_EQ(kept.entries, list);
    }
}

} // namespace
} // namespace tovalo::chat::outbox::service
