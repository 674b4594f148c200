// Sent-ledger reconciliation on a real database: entries of operations the
// ledger proves sent leave the session's stored outbox, applied to the list
// read under the persist lock.
#include "chat/outbox/service/ledger/sent_reconciliation.hpp"

#include "chat/outbox/service/ledger/ledger_outbox_fixture.hpp"

namespace tovalo::chat::outbox::service::ledger {
namespace {

using storage::persistence::cached_entries;
using storage::persistence::decode_stored_entries;
using storage::persistence::Entries;
using storage::persistence::Entry;

// Each test writes entries to the base session, puts ledger rows beside them and reconciles from a
// snapshot, which may by then be older than the stored list.
class SentReconciliationTest : public testing::OutboxLedgerTest {
public:
    Entry of(std::string queue_id, std::string operation_id) const {
        auto e = entry(std::move(queue_id), base);
        // The operation id is what ties an entry to its ledger row, so the tests choose it instead
        // of keeping the one entry() supplies.
        e.operation_id = std::move(operation_id);
        return e;
    }
    Result<ReconciledEntries> reconcile(Entries snapshot) {
        return await(reconcile_sent_ledger_entries(std::move(snapshot), app, base));
    }
    // Reduces a list to its ids in order, so a comparison checks the sequence as well as the
    // membership.
    std::vector<std::string> queue_ids(const Entries& list) const {
        std::vector<std::string> ids;
        for (const auto& e : list) ids.push_back(e.queue_id);
        return ids;
    }
};

TEST_F(SentReconciliationTest, WithoutSentProofNothingIsReadWrittenOrAnnounced) {
    // One operation is still "sending" and op-none has no ledger row at all; neither counts as
    // proof of a send.
    put(base, "op-review", "sending");
    const auto written = write(base, {of("q-1", "op-review"), of("q-2", "op-none")});
    ASSERT_TRUE(written);
    const auto snapshot = *written;
    // Neither the cache nor the row could be read now: a read would fail.
    storage::persistence::store_session_entries(base, {});
    put_row(base, "not json");
    app->clear();
    // Counted after the set-up write, so only a call made by the reconciliation itself could
    // change the number.
    const auto follow_ups = follower->calls().size();

    const auto result = reconcile(snapshot);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_FALSE(result->removed);
    EXPECT_EQ(result->entries, snapshot);
    EXPECT_EQ(row(base), "not json");
    // Loading the session would have filled the cache, so its absence shows that the row was left
    // alone.
    EXPECT_FALSE(cached_entries(base));
    EXPECT_TRUE(app->emitted().empty());
    EXPECT_EQ(follower->calls().size(), follow_ups);
}

TEST_F(SentReconciliationTest, SentEntriesLeaveTheCurrentListNotTheSnapshot) {
    // The proof is recorded under the child session while the entries wait in the base session's
    // outbox, so the ledger look-up has to reach beyond the entry's own session.
    put(child, "op-sent", "sent");
    const auto snapshot = *write(base, {of("q-1", "op-sent"), of("q-2", "op-2"), of("q-3", "op-sent")});
    // Written after the snapshot was taken: it stays.
    ASSERT_TRUE(change(base, [this](Entries entries) {
        entries.push_back(of("q-4", "op-4"));
        return entries;
    }, false));
    app->clear();

    const auto result = reconcile(snapshot);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(result->removed);
    // The stored list is q-1 to q-4 by now. Dropping both op-sent entries leaves q-2 and q-4,
    // whereas working from the snapshot would have lost q-4.
    EXPECT_EQ(queue_ids(result->entries), (std::vector<std::string>{"q-2", "q-4"}));
    EXPECT_EQ(cached_entries(base), result->entries);
    EXPECT_EQ(*decode_stored_entries(*row(base), base), result->entries);
    EXPECT_EQ(outbox_events(), (std::vector<std::string>{base}));
    // The entries left because they were sent, so the follow-up must not ask for the removed
    // messages to be declined.
    EXPECT_FALSE(follower->calls().back().decline_removed_messages);
}

TEST_F(SentReconciliationTest, AnEntryAnotherWriterRemovedIsNotBroughtBack) {
    put(base, "op-sent", "sent");
    const auto snapshot = *write(base, {of("q-1", "op-sent"), of("q-2", "op-2")});
    // This write plays the other writer: q-1 is gone from the stored list, though the snapshot
    // still names it.
    ASSERT_TRUE(write(base, {of("q-2", "op-2")}));
    const auto current = *cached_entries(base);
    app->clear();
    const auto follow_ups = follower->calls().size();

    const auto result = reconcile(snapshot);
    ASSERT_TRUE(result) << result.error().to_string();
    // The flag reports what was removed from the current list, and q-1 was no longer there to
    // remove.
    EXPECT_FALSE(result->removed);
    EXPECT_EQ(result->entries, current);
    EXPECT_EQ(*decode_stored_entries(*row(base), base), current);
    // The sent entry in the snapshot still leads to a pass over the stored list, which gives one
    // event and one follow-up although the list stays the same.
    EXPECT_EQ(outbox_events(), (std::vector<std::string>{base}));
    EXPECT_EQ(follower->calls().size(), follow_ups + 1);
}

TEST_F(SentReconciliationTest, AFailedWriteReturnsTheErrorAndTheOutboxKeepsTheEntry) {
    put(base, "op-sent", "sent");
    const auto snapshot = *write(base, {of("q-1", "op-sent"), of("q-2", "op-2")});
    const auto row_before = row(base);
    // Installed after the first write, so the row already exists. With q-2 remaining the list is
    // not empty, so the reconciliation has to update that row, and the trigger aborts it.
    exec("CREATE TRIGGER outbox_update_fails BEFORE UPDATE ON workspace_chat_outbox "
         "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    app->clear();

    const auto result = reconcile(snapshot);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().to_string().find("disk is full"), std::string::npos) << result.error().to_string();
    EXPECT_EQ(row(base), row_before);
    // The cache changes only with a successful write. Were it updated first, it would lack q-1
    // while the row still held it.
    EXPECT_EQ(cached_entries(base), snapshot);
    EXPECT_TRUE(outbox_events().empty());
}

} // namespace
} // namespace tovalo::chat::outbox::service::ledger
