// Keeping the outboxes of a scope in line with what the agent committed, on a
// real database: the lookup of an operation, the removal of a committed one
// and the requeue of steering the run did not commit, each session in turn.
#include "chat/outbox/service/scope/entries.hpp"
#include "chat/outbox/service/scope/outbox_scope.hpp"

#include "chat/outbox/storage/outbox_storage_fixture.hpp"

#include <algorithm>

namespace tovalo::chat::outbox::service::scope {
namespace {

using model::records::WorkspaceChatOutboxHandoff;
using model::records::WorkspaceChatOutboxHandoffStage;
using model::records::WorkspaceChatOutboxStatus;
using storage::persistence::cached_entries;
using storage::persistence::decode_stored_entries;
using storage::persistence::Entries;
using storage::persistence::Entry;

// Adds a third session to the base and child of the storage fixture. Its id extends the child's,
// so it sorts after it, and the tests of a failure midway rely on the order base, child, second
// child.
class OutboxScopeMaintenanceTest : public testing::OutboxStorageTest {
public:
    void SetUp() override {
        OutboxStorageTest::SetUp();
        second_child = child + "::run-2";
        insert_session_row(second_child);
    }

    Entry with_operation(std::string queue_id, const std::string& session, std::string operation_id) const {
        auto e = entry(std::move(queue_id), session);
        e.operation_id = std::move(operation_id);
        return e;
    }
    // An outbox row that cannot be read, and no cached list for the session.
    void break_row(const std::string& session) {
        // With the cached list gone, a load has to go to the stored row, which is valid JSON but
        // an object where a list is expected.
        storage::persistence::store_session_entries(session, {});
        put_row(session, R"({"not":"a list"})");
    }
    // Reads past the cache. Both dereferences are unchecked, so the session must have a row and
    // the row must decode.
    Entries stored(const std::string& session) { return *decode_stored_entries(*row(session), session); }

    std::string second_child;
};

TEST_F(OutboxScopeMaintenanceTest, ARemovalThatFindsNothingStillRewritesAndAnnouncesEveryOutbox) {
    ASSERT_TRUE(write(base, {entry("q-1", base)}));
    ASSERT_TRUE(write(child, {entry("q-2", child)}));
    const auto base_before = cached_entries(base);
    const auto child_before = cached_entries(child);
    // Forgets the events of the two writes above. The follower's calls are not cleared, so they
    // are counted from a baseline instead.
    app->clear();
    const auto follow_ups = follower->calls().size();

    ASSERT_TRUE(await(remove_committed_operation_from_outbox_scope(app, child, "op-nowhere")));
    // The call names the child, yet the base is handled too, and first. The second child has a
    // session row but no outbox, and is not announced.
    EXPECT_EQ(outbox_events(), (std::vector<std::string>{base, child}));
    EXPECT_EQ(follower->calls().size(), follow_ups + 2);
    EXPECT_EQ(cached_entries(base), base_before);
    EXPECT_EQ(cached_entries(child), child_before);
    // Decoded afresh from the row, so the rewrite is shown to have kept the entry in the database
    // and not just in the cache.
    EXPECT_EQ(stored(base), *base_before);
}

// The removal goes session by session with no transaction around the whole: what was done before
// the failure stays done. Here the base is cleaned, the child fails, and the second child still
// holds its "op-c".
TEST_F(OutboxScopeMaintenanceTest, TheFirstFailingSessionEndsTheRemovalAndLaterOnesStayUntouched) {
    ASSERT_TRUE(write(base, {with_operation("q-1", base, "op-c"), entry("q-2", base)}));
    ASSERT_TRUE(write(second_child, {with_operation("q-3", second_child, "op-c")}));
    break_row(child);
    const auto later_row = row(second_child);
    app->clear();

    const auto removed = await(remove_committed_operation_from_outbox_scope(app, base, "op-c"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(outbox_events(), (std::vector<std::string>{base}));
    // Of q-1 and q-2 only q-1 carried the operation, so one entry is left, in the cache and in the
    // row alike.
    ASSERT_EQ(cached_entries(base)->size(), 1u);
    EXPECT_EQ(stored(base).size(), 1u);
    // Compares the raw row text, so even a rewrite with the same entries but another text would be
    // noticed.
    EXPECT_EQ(row(second_child), later_row);
    EXPECT_EQ(cached_entries(second_child)->front().operation_id, "op-c");
}

TEST_F(OutboxScopeMaintenanceTest, TheLookupReadsEachStoredRowEvenForACachedSession) {
    ASSERT_TRUE(write(base, {entry("q-1", base)}));
    ASSERT_TRUE(write(child, {with_operation("q-2", child, "op-c")}));
    // The child's list is cached, its row is broken: the lookup fails.
    put_row(child, R"({"not":"a list"})");
    ASSERT_TRUE(cached_entries(child));
    // The base does not hold "op-c", so the lookup has to move on to the child and meets its
    // broken row there, despite the cached list that has the answer.
    const auto broken = await(outbox_scope_contains_operation(app, base, "op-c"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), ErrorKind::JsonError) << broken.error().to_string();

    // The first session that holds the operation ends the lookup: the broken
    // row of a later session is never read.
    ASSERT_TRUE(write(base, {with_operation("q-1", base, "op-c")}));
    EXPECT_EQ(await(outbox_scope_contains_operation(app, base, "op-c")), true);
    // The cached list is searched, not the row behind it.
    exec("DELETE FROM workspace_chat_outbox WHERE session_id = $1", {child});
    // The write puts the operation in both row and cache; the next line then replaces the cached
    // list alone, so the two disagree.
    ASSERT_TRUE(write(child, {with_operation("q-2", child, "op-stored-only")}));
    storage::persistence::store_session_entries(child, {entry("q-9", child)});
    EXPECT_EQ(await(outbox_scope_contains_operation(app, child, "op-stored-only")), false);
    // Without a cached list the same lookup falls back to the row and finds the operation that it
    // just missed.
    storage::persistence::store_session_entries(child, {});
    EXPECT_EQ(await(outbox_scope_contains_operation(app, child, "op-stored-only")), true);
}

TEST_F(OutboxScopeMaintenanceTest, AnEmptyRequeueTouchesNothing) {
    ASSERT_TRUE(write(base, {entry("q-1", base)}));
    app->clear();
    const auto follow_ups = follower->calls().size();
    // Not even the scope is listed.
    exec("DROP TABLE workspace_chat_outbox");
    // With the table gone, a listing would fail and so would this call. Its success shows that an
    // empty operation list returns before the database is asked.
    ASSERT_TRUE(await(requeue_uncommitted_steer_operations(app, base, {})));
    EXPECT_TRUE(app->emitted().empty());
    EXPECT_EQ(follower->calls().size(), follow_ups);
}

// Of the five steering entries, those with no handoff or a Dedicated one are requeued, and those
// at Requested or ReplayAuthorized stay exactly as they were.
TEST_F(OutboxScopeMaintenanceTest, UncommittedSteeringIsHeldInEveryOutboxUnlessStopAndSendNowOwnsIt) {
    const auto steering = [&](std::string queue_id, const std::string& session,
                              std::optional<WorkspaceChatOutboxHandoffStage> stage) {
        // The queue id is copied, not moved: it is used twice in this call, and the order in which
        // arguments are evaluated is not fixed.
        auto e = with_operation(queue_id, session, "op-" + queue_id);
        e.status = WorkspaceChatOutboxStatus::Sending;
        // These three get values that differ from a fresh entry, so the comparison can tell a
        // field that was reset or replaced from one that was left alone.
        e.rollback_before_send = true;
        e.hold_reason = "kept";
        e.error = "earlier";
        if (stage) e.handoff = WorkspaceChatOutboxHandoff{"r", "t", "u", "f", *stage};
        return e;
    };
    // An entry that is already queued is covered too: it must still lose its automatic drain and
    // take the error.
    auto queued = steering("queued", base, std::nullopt);
    queued.status = WorkspaceChatOutboxStatus::Queued;
    // The checks below go by position: 0 plain, 1 requested, 2 queued, 3 an entry outside the
    // operation list. In the child, 0 is replay and 1 dedicated.
    ASSERT_TRUE(write(base, {steering("plain", base, std::nullopt),
                             steering("requested", base, WorkspaceChatOutboxHandoffStage::Requested), queued,
                             entry("q-other", base)}));
    ASSERT_TRUE(write(child, {steering("replay", child, WorkspaceChatOutboxHandoffStage::ReplayAuthorized),
                              steering("dedicated", child, WorkspaceChatOutboxHandoffStage::Dedicated)}));
    const auto base_before = *cached_entries(base);
    const auto child_before = *cached_entries(child);
    app->clear();

    // The two protected operations are named as well, so it is their handoff stage that spares
    // them and not their absence from the list.
    const std::vector<std::string> operations{"op-plain", "op-requested", "op-queued", "op-replay", "op-dedicated"};
    ASSERT_TRUE(await(requeue_uncommitted_steer_operations(app, child, operations)));
    EXPECT_EQ(outbox_events(), (std::vector<std::string>{base, child}));

    const auto base_after = *cached_entries(base);
    const auto child_after = *cached_entries(child);
    // Taken from one entry and expected in the rest, the child's included: one requeue stamps both
    // outboxes with the same time.
    const auto requeued_at = base_after[0].updated_at;
    // Starts from the whole earlier entry and changes five fields, so a change to any other, such
    // as the hold reason or the handoff, fails the comparison.
    const auto expect_requeued = [&](const Entry& before, const Entry& after) {
        auto want = before;
        want.status = WorkspaceChatOutboxStatus::Queued;
        want.auto_drain = false;
        want.rollback_before_send = false;
        want.error = std::string(kUncommittedSteerError);
        want.updated_at = requeued_at;
        EXPECT_EQ(after, want) << before.queue_id;
    };
    EXPECT_GT(requeued_at, base_before[0].updated_at);
    expect_requeued(base_before[0], base_after[0]);
    EXPECT_EQ(base_after[1], base_before[1]);
    expect_requeued(base_before[2], base_after[2]);
    EXPECT_EQ(base_after[3], base_before[3]);
    EXPECT_EQ(child_after[0], child_before[0]);
    expect_requeued(child_before[1], child_after[1]);
    // Written as well (the made-up handoff fingerprints would not verify on a
    // load, so the row's own members are read).
    const auto child_row = nlohmann::json::parse(*row(child));
    EXPECT_EQ(child_row[0]["status"], "sending");
    EXPECT_EQ(child_row[1]["status"], "queued");
    EXPECT_EQ(child_row[1]["error"], kUncommittedSteerError);
}

// As with the removal, the base keeps its requeue after the child has failed, and the second child
// is never reached.
TEST_F(OutboxScopeMaintenanceTest, TheFirstFailingSessionEndsTheRequeue) {
    auto steer = with_operation("q-1", base, "op-s");
    steer.status = WorkspaceChatOutboxStatus::Sending;
    ASSERT_TRUE(write(base, {steer}));
    auto later = with_operation("q-2", second_child, "op-s");
    later.status = WorkspaceChatOutboxStatus::Sending;
    ASSERT_TRUE(write(second_child, {later}));
    break_row(child);
    app->clear();

    ASSERT_FALSE(await(requeue_uncommitted_steer_operations(app, base, {"op-s"})));
    EXPECT_EQ(outbox_events(), (std::vector<std::string>{base}));
    EXPECT_EQ(cached_entries(base)->front().status, WorkspaceChatOutboxStatus::Queued);
    // Checked in the cache and in the row, since a change to either alone would leave them apart.
    EXPECT_EQ(cached_entries(second_child)->front().status, WorkspaceChatOutboxStatus::Sending);
    EXPECT_EQ(stored(second_child).front().status, WorkspaceChatOutboxStatus::Sending);
}

} // namespace
} // namespace tovalo::chat::outbox::service::scope
