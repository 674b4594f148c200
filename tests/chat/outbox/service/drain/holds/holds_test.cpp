// The next drainable entry on a real outbox and a real sessions table:
// messages from other sessions that need the user's approval are held in
// place, each by its own write, and the head of the rest is the answer.
#include "chat/outbox/service/drain/holds/holds.hpp"

#include "chat/outbox/storage/outbox_storage_fixture.hpp"
#include "chat/session_messages/policy/policy.hpp"
#include "db_utils/session_repository.hpp"

namespace tovalo::chat::outbox::service::drain::holds {
namespace {

using model::records::WorkspaceChatAccessMode;
using model::records::WorkspaceChatOutboxStatus;
using storage::persistence::cached_entries;
using storage::persistence::decode_stored_entries;

// The outbox owner is base in these tests, even when a message is addressed to another session.
// The tests compare what next_drainable_entry answers with what is stored, and several also count
// outbox events to see how many writes the call made.
class NextDrainableEntryTest : public testing::OutboxStorageTest {
public:
    void SetUp() override {
        OutboxStorageTest::SetUp();
        // Registered after the parent's SetUp, which supplies app and pool_. The recipient's
        // access is read from the sessions table, so the update below decides which messages are
        // held.
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        // The recipient (the base session) works with more access than the senders below.
        exec("UPDATE sessions SET chat_access_mode = 'full-access' WHERE id = $1", {base});
    }

    // A message another session sent to `recipient` with `sender` access.
    Entry message(std::string queue_id, const std::string& recipient,
                  WorkspaceChatAccessMode sender = WorkspaceChatAccessMode::FullAuto, bool approved = false) const {
        // The entry is built for base and only then readdressed, so a message to child still sits
        // in the outbox of base.
        auto e = entry(std::move(queue_id), base);
        e.session_id = recipient;
        auto origin = testing::sample_origin();
        origin.sender_access_mode = sender;
        origin.approved = approved;
        e.session_message = origin;
        return e;
    }
    // The expected form of a held entry changes these two fields and nothing else. Because whole
    // entries are compared, a hold that also touched the status or updated_at would fail the
    // tests.
    static Entry held(Entry e, std::string_view reason) {
        e.auto_drain = false;
        e.hold_reason = std::string(reason);
        return e;
    }
    Result<NextDrainable> next(Entries entries) { return await(next_drainable_entry(std::move(entries), app, base)); }
};

TEST_F(NextDrainableEntryTest, HeldEntriesOnlyAnswerNoneAndWriteNothing) {
    auto a = entry("q-1", base);
    a.auto_drain = false;
    // This message comes from a FullAuto sender to a full-access recipient, so it would get a hold
    // reason if it were looked at again. With auto_drain already false it must come back as
    // written, without one.
    auto b = message("q-2", base);
    b.auto_drain = false;
    const auto written = write(base, {a, b});
    ASSERT_TRUE(written);
    // Drops the events of the setup write, so that the check at the end counts only what the call
    // itself published.
    app->clear();
    const auto answer = next(*written);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_FALSE(answer->next);
    EXPECT_EQ(answer->entries, *written);
    EXPECT_TRUE(outbox_events().empty());
}

TEST_F(NextDrainableEntryTest, ASendingHeadIsSkipped) {
    auto claimed = entry("q-1", base);
    // Only the status differs from the other two entries. The answer must be q-2, the first queued
    // entry behind the claimed one, and not q-3.
    claimed.status = WorkspaceChatOutboxStatus::Sending;
    const auto written = write(base, {claimed, entry("q-2", base), entry("q-3", base)});
    ASSERT_TRUE(written);
    const auto answer = next(*written);
    ASSERT_TRUE(answer) << answer.error().to_string();
    ASSERT_TRUE(answer->next);
    EXPECT_EQ(answer->next->queue_id, "q-2");
}

TEST_F(NextDrainableEntryTest, MessagesFromALessPrivilegedSessionAreHeldEachByItsOwnWrite) {
    for (const bool plain_after : {true, false}) {
        SCOPED_TRACE(plain_after ? "a plain entry after them" : "nothing after them");
        const auto first = message("q-m1", base);
        // The recipient is read by its base session id.
        const auto second = message("q-m2", child);
        Entries list = {first, second};
        if (plain_after) list.push_back(entry("q-plain", base));
        const auto written = write(base, list);
        ASSERT_TRUE(written);
        app->clear();

        const auto answer = next(*written);
        ASSERT_TRUE(answer) << answer.error().to_string();
        // Both senders have FullAuto access against a full-access recipient, so both get the same
        // reason, and the plain entry behind them is neither changed nor blocked.
        Entries expected = {held(first, session_messages::policy::kMoreAccess),
                            held(second, session_messages::policy::kMoreAccess)};
        if (plain_after) {
            expected.push_back(entry("q-plain", base));
            ASSERT_TRUE(answer->next);
            EXPECT_EQ(*answer->next, entry("q-plain", base));
        } else {
            EXPECT_FALSE(answer->next);
        }
        EXPECT_EQ(answer->entries, expected);
        EXPECT_EQ(cached_entries(base), expected);
        EXPECT_EQ(*decode_stored_entries(*row(base), base), expected);
        // Two holds give two events, where one combined write would give one. Both name base, the
        // outbox owner, although the second message is addressed to child.
        EXPECT_EQ(outbox_events(), (std::vector<std::string>{base, base}));
    }
}

TEST_F(NextDrainableEntryTest, AMessageToADeletedSessionIsHeld) {
    const auto lost = message("q-1", "s-deleted-" + utils::ids::new_v4_uuid());
    const auto written = write(base, {lost});
    ASSERT_TRUE(written);
    const auto answer = next(*written);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_FALSE(answer->next);
    // A recipient that does not exist is a hold with its own reason, not an error. A query that
    // fails is treated differently, as the lookup error test below shows.
    EXPECT_EQ(answer->entries, (Entries{held(lost, "Waiting for your approval. The session could not be read.")}));
}

TEST_F(NextDrainableEntryTest, AnApprovedMessageIsAnsweredForARecipientWithMoreAccess) {
    // The approval is what lets this message through: unapproved messages to the same full-access
    // recipient are held in the tests above.
    const auto approved = message("q-1", base, WorkspaceChatAccessMode::ReadOnly, true);
    const auto written = write(base, {approved});
    ASSERT_TRUE(written);
    app->clear();
    const auto answer = next(*written);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->next, approved);
    EXPECT_TRUE(outbox_events().empty());
}

TEST_F(NextDrainableEntryTest, ALookupErrorEndsTheCallAndEarlierHoldsStay) {
    const auto first = message("q-m1", base);
    const auto second = message("q-m2", base);
    const auto written = write(base, {first, second, entry("q-plain", base)});
    ASSERT_TRUE(written);
    // Once the first hold is written, the sessions can no longer be read
    // (renamed, not dropped: a drop would delete the outbox row with them).
    follower->on_call = [this] {
        follower->on_call = nullptr;
        exec("ALTER TABLE sessions RENAME TO sessions_elsewhere");
    };
    const auto answer = next(*written);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), "DATABASE_ERROR") << answer.error().to_string();
    // The error neither undoes the hold already written nor holds the second message, which keeps
    // auto_drain and has no reason.
    const Entries expected = {held(first, session_messages::policy::kMoreAccess), second, entry("q-plain", base)};
    EXPECT_EQ(cached_entries(base), expected);
    const auto stored = row(base);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*decode_stored_entries(*stored, base), expected);
}

TEST_F(NextDrainableEntryTest, AMessageApprovedSinceTheListWasReadKeepsTheApproval) {
    const auto unapproved = message("q-1", base);
    auto approved = unapproved;
    approved.session_message->approved = true;
    ASSERT_TRUE(write(base, {approved}));
    // The caller's list still shows the message before the approval.
    const auto answer = next({unapproved});
    ASSERT_TRUE(answer) << answer.error().to_string();
    // Judged by the caller's copy alone, this message would be held for more access. The answer
    // has to be the stored entry, approved and without a hold reason.
    EXPECT_EQ(answer->next, approved);
    EXPECT_EQ(cached_entries(base), (Entries{approved}));
}

} // namespace
} // namespace tovalo::chat::outbox::service::drain::holds
