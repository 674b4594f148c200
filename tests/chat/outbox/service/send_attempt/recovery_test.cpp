// A claimed entry returned to the queue: only the exact claimed entry changes,
// on a real database with the outbox's write, cache and change event.
#include "chat/outbox/service/send_attempt/recovery.hpp"

#include "chat/outbox/storage/outbox_storage_fixture.hpp"

#include <functional>

namespace tovalo::chat::outbox::service::send_attempt::recovery {
namespace {

using model::records::WorkspaceChatOutboxStatus;
using storage::persistence::cached_entries;
using storage::persistence::decode_stored_entries;

// The time is handed to the recovery as an argument, so updated_at can be compared with an exact
// value.
constexpr std::int64_t kNow = 1800000000000;

// Error and hold reason start filled, so a test can tell a cleared or replaced text from one that
// was never set. The thread id stands for the fields a recovery must not touch.
Entry claimed_entry() {
    auto entry = testing::sending_entry("q-1");
    entry.error = "earlier";
    entry.hold_reason = "waiting";
    entry.thread_id = "th-1";
    return entry;
}

// The rule takes the stored entry and the caller's copy from the time of the claim. It changes the
// stored one only if both are the same and still being sent; otherwise a late recovery would
// overwrite a newer edit.
TEST(OutboxSendRecoveryRule, OnlyTheExactClaimedEntryGoesBack) {
    const auto expected = claimed_entry();
    struct Case {
        const char* name;
        // Both copies are open to change, because one case needs the stored entry and the caller's
        // copy to agree and still be turned down.
        std::function<void(Entry& stored, Entry& expected)> change;
        bool returned;
    };
    // Equal ids are not enough: a new prompt or an updated_at one higher blocks the return. Equal
    // entries are not enough either, as the case with both copies queued shows. The raw text an
    // entry was loaded from does not count as a difference.
    const std::vector<Case> cases = {
        {"unchanged since the claim", [](Entry&, Entry&) {}, true},
        {"edited while sending (same ids)", [](Entry& s, Entry&) { s.prompt_text = "Edited"; }, false},
        {"updated while sending", [](Entry& s, Entry&) { s.updated_at += 1; }, false},
        {"already returned", [](Entry& s, Entry&) { s.status = WorkspaceChatOutboxStatus::Queued; }, false},
        {"the caller's copy is queued",
         [](Entry& s, Entry& e) {
             s.status = WorkspaceChatOutboxStatus::Queued;
             e.status = WorkspaceChatOutboxStatus::Queued;
         },
         false},
        {"another entry", [](Entry& s, Entry&) { s.queue_id = "q-2"; }, false},
        {"only the loaded bytes differ", [](Entry& s, Entry&) { s.stored_element.text = "[]"; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = expected;
        auto caller = expected;
        c.change(stored, caller);
        const auto result = recover_sending_entry_if_current(stored, caller, kNow, false, "Failed.", std::nullopt);
        if (!c.returned) {
            // A refused recovery gives back the stored entry untouched, so neither the new error
            // nor the new time may leak into it.
            EXPECT_EQ(result, stored);
            continue;
        }
        // Built from the stored entry, so the comparison also covers the fields that must survive
        // the return.
        auto want = stored;
        want.status = WorkspaceChatOutboxStatus::Queued;
        want.auto_drain = false;
        want.error = "Failed.";
        want.hold_reason.reset();
        want.updated_at = kNow;
        EXPECT_EQ(result, want);
    }
    // Queued for the drain again without texts: both texts are cleared.
    const auto requeued = recover_sending_entry_if_current(expected, expected, kNow, true, std::nullopt, std::nullopt);
    EXPECT_EQ(requeued.status, WorkspaceChatOutboxStatus::Queued);
    EXPECT_TRUE(requeued.auto_drain);
    // An absent text clears the old one: "earlier" and "waiting" are gone, not kept.
    EXPECT_EQ(requeued.error, std::nullopt);
    EXPECT_EQ(requeued.hold_reason, std::nullopt);
    EXPECT_EQ(requeued.thread_id, "th-1");
}

// Queue id and operation id must both match before an entry is removed, since either one alone can
// occur in several entries.
TEST(OutboxSendRecoveryRule, ADeliveredEntryLeavesOnlyWithBothIds) {
    // The first entry shares its queue id with the second and its operation id with the third.
    // Matching on one id alone would therefore remove too much.
    const Entries list{testing::queued_entry("q-1", "op-a"), testing::queued_entry("q-1", "op-b"),
                       testing::queued_entry("q-2", "op-a"), testing::queued_entry("q-3")};
    const auto remaining = remove_delivered_entry_from_snapshot(list, "q-1", "op-a");
    // Only the first entry goes, and the others keep their order.
    EXPECT_EQ(remaining, (Entries{list[1], list[2], list[3]}));
    // A trailing space here, or other letter case in the next line, matches nothing, and the list
    // comes back whole.
    EXPECT_EQ(remove_delivered_entry_from_snapshot(list, "q-1 ", "op-a"), list);
    EXPECT_EQ(remove_delivered_entry_from_snapshot(list, "q-1", "OP-A"), list);
}

// Adds a claimed entry to the storage fixture, so the same rule is run through the real write, the
// cache and the change event.
class OutboxSendRecoveryTest : public testing::OutboxStorageTest {
public:
    // Writes the list with its first entry claimed and answers that claimed entry.
    Entry seed_claimed() {
        auto claimed = entry("q-1", base);
        claimed.status = WorkspaceChatOutboxStatus::Sending;
        claimed.error = "earlier";
        claimed.hold_reason = "waiting";
        // The second entry is there to show that a recovery leaves its neighbours and their order
        // alone.
        auto written = write(base, {claimed, entry("q-2", base)});
        EXPECT_TRUE(written);
        // Forgets the event of this first write, so the tests count only what the recovery
        // announces.
        app->clear();
        // The written entry is returned, not the local one, because the recovery compares the
        // caller's copy with what is stored.
        return written->front();
    }
};

// After a failed send the entry stays first in the list, queued but with auto drain off, so it
// waits with the failure text in place of the old error.
TEST_F(OutboxSendRecoveryTest, TheClaimedEntryIsHeldInPlaceAndAnnounced) {
    const auto claimed = seed_claimed();
    const auto after = await(update_sending_entry_after_failure("The agent refused.", app, base, claimed, kNow));
    ASSERT_TRUE(after) << after.error().to_string();
    ASSERT_EQ(after->size(), 2u);
    auto want = claimed;
    want.status = WorkspaceChatOutboxStatus::Queued;
    want.auto_drain = false;
    want.error = "The agent refused.";
    want.hold_reason.reset();
    want.updated_at = kNow;
    EXPECT_EQ((*after)[0], want);
    EXPECT_EQ((*after)[1].queue_id, "q-2");
    // The answer, the cache and the decoded row have to be the same list; a difference would make
    // the outbox look different after a restart.
    EXPECT_EQ(cached_entries(base), *after);
    EXPECT_EQ(*decode_stored_entries(*row(base), base), *after);
    EXPECT_EQ(outbox_events(), (std::vector<std::string>{base}));
}

TEST_F(OutboxSendRecoveryTest, ReturningWithAutoDrainAndNoTextsQueuesItForTheDrain) {
    const auto claimed = seed_claimed();
    // The two leading arguments are the new error and the new hold reason, and the last one is the
    // auto drain flag.
    const auto after =
        await(return_sending_entry(std::nullopt, std::nullopt, app, base, claimed, kNow, true));
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ((*after)[0].status, WorkspaceChatOutboxStatus::Queued);
    EXPECT_TRUE((*after)[0].auto_drain);
    EXPECT_EQ((*after)[0].error, std::nullopt);
    EXPECT_EQ((*after)[0].hold_reason, std::nullopt);
    EXPECT_EQ((*after)[0].updated_at, kNow);
}

// Covers both ways a recovery finds nothing to do, first a stored entry that was edited, then a
// caller's copy that is already queued. Neither is an error: the call succeeds with the list as
// stored.
TEST_F(OutboxSendRecoveryTest, AnEntryEditedOrAQueuedCopyIsLeftButStillWrittenAndAnnounced) {
    const auto claimed = seed_claimed();
    // The edit keeps the ids and the sending status, so only a comparison of the whole entry can
    // notice it.
    ASSERT_TRUE(change(base, [](Entries entries) {
        entries[0].prompt_text = "Edited while sending";
        return entries;
    }, false));
    const auto edited = *cached_entries(base);
    app->clear();
    // Counted after the edit, so the one extra call expected below belongs to the recovery.
    const auto row_calls = follower->calls().size();

    // "x" and "y" would show up as error and hold reason if the edited entry were returned to the
    // queue by mistake.
    const auto after = await(return_sending_entry("x", "y", app, base, claimed, kNow, false));
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(*after, edited);
    EXPECT_EQ(outbox_events(), (std::vector<std::string>{base}));
    EXPECT_EQ(follower->calls().size(), row_calls + 1);

    auto queued_copy = edited[0];
    queued_copy.status = WorkspaceChatOutboxStatus::Queued;
    // Now the stored entry and the caller's copy agree, which leaves the queued status as the
    // reason to change nothing.
    ASSERT_TRUE(change(base, [queued_copy](Entries entries) {
        entries[0] = queued_copy;
        return entries;
    }, false));
    const auto stored = *cached_entries(base);
    const auto again = await(return_sending_entry("x", "y", app, base, queued_copy, kNow, false));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, stored);
}

// Row, cache and event go together: if the database refuses the write, the cache must not run
// ahead of the row and nothing may be announced.
TEST_F(OutboxSendRecoveryTest, AFailedWriteLeavesRowAndCacheAsTheyWere) {
    const auto claimed = seed_claimed();
    const auto row_before = row(base);
    const auto cache_before = cached_entries(base);
    // The trigger aborts updates of the outbox table, so the recovery fails in its write while the
    // row can still be read for the comparison.
    exec("CREATE TRIGGER outbox_update_fails BEFORE UPDATE ON workspace_chat_outbox "
         "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    const auto after = await(update_sending_entry_after_failure("Failed.", app, base, claimed, kNow));
    ASSERT_FALSE(after);
    // The database's own message has to reach the caller inside the error text.
    EXPECT_NE(after.error().to_string().find("disk is full"), std::string::npos) << after.error().to_string();
    EXPECT_EQ(row(base), row_before);
    EXPECT_EQ(cached_entries(base), cache_before);
    EXPECT_TRUE(outbox_events().empty());
}

} // namespace
} // namespace tovalo::chat::outbox::service::send_attempt::recovery
