// The outbox scope of a session on a real database: which sessions it holds,
// whether any of them still holds an operation, and the removal of a
// committed operation from each of them in turn.
#include "chat/outbox/service/scope/outbox_scope.hpp"

#include "chat/outbox/storage/outbox_storage_fixture.hpp"

namespace tovalo::chat::outbox::service::scope {
namespace {

using storage::persistence::cached_entries;
using storage::persistence::Entries;
using storage::persistence::Entry;
using storage::persistence::store_session_entries;

// Adds a second child and an unrelated session with a child of its own, so each test can tell the
// scope of base from its surroundings.
class OutboxScopeTest : public testing::OutboxStorageTest {
public:
    void SetUp() override {
        OutboxStorageTest::SetUp();
        second_child = child + "::run-2";
        other = "s-other-" + utils::ids::new_v4_uuid();
        // Session rows are created for the added ids; one of them is a child of the unrelated
        // session, which must not slip into the scope of base.
        for (const auto& id : {second_child, other, other + "::skills-agent"}) insert_session_row(id);
    }

    // Written with the operation's entry between two others of the session.
    void seed(const std::string& session) {
        // Queue ids differ by session while the operation id is the same everywhere, so one
        // committed operation has to be found in several outboxes.
        auto committed = entry("q-c-" + session, session);
        committed.operation_id = "op-committed";
        ASSERT_TRUE(write(session, {entry("q-1-" + session, session), committed, entry("q-2-" + session, session)}));
    }

    std::string second_child;
    std::string other;
};

TEST_F(OutboxScopeTest, ScopeIsTheBaseSessionItsStoredChildrenAndTheSessionItself) {
    seed(second_child);
    seed(other);
    seed(other + "::skills-agent");
    // The child has no stored outbox: it is in its own scope all the same.
    const auto ids = await(outbox_scope_session_ids(app, child));
    ASSERT_TRUE(ids) << ids.error().to_string();
    // Neither base nor child has a stored outbox here, yet both are listed: base as the root of
    // the scope, child as the session asked about. The unrelated sessions are absent although
    // theirs are stored.
    EXPECT_EQ(*ids, (std::vector<std::string>{base, child, second_child}));

    seed(base);
    const auto from_base = await(outbox_scope_session_ids(app, base));
    ASSERT_TRUE(from_base);
    // Asked from base, child is no longer listed, because it has no stored outbox and is not the
    // session in question.
    EXPECT_EQ(*from_base, (std::vector<std::string>{base, second_child}));
}

TEST_F(OutboxScopeTest, AFailedListingIsADatabaseError) {
    exec("DROP TABLE workspace_chat_outbox");
    const auto ids = await(outbox_scope_session_ids(app, base));
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().kind(), ErrorKind::DatabaseError);
    // Only the start is compared, since the database's own message follows it.
    EXPECT_TRUE(ids.error().detail().starts_with("Failed to list workspace chat outbox sessions: "))
        << ids.error().detail();
}

TEST_F(OutboxScopeTest, ContainsOperationLooksAtEverySessionOfTheScopeAndChangesNothing) {
    seed(second_child);
    // Empties the cache of the whole scope, so the look-ups below have to read the stored rows.
    storage::persistence::clear_cached_entries_for_deleted_base_session(base);
    const auto row_before = row(second_child);
    app->clear();

    EXPECT_EQ(await(outbox_scope_contains_operation(app, base, "op-committed")), true);
    EXPECT_EQ(await(outbox_scope_contains_operation(app, child, "op-committed")), true);
    // The trailing space makes it a different id: operation ids are compared exactly, without
    // trimming.
    EXPECT_EQ(await(outbox_scope_contains_operation(app, base, "op-committed ")), false);
    EXPECT_EQ(await(outbox_scope_contains_operation(app, other, "op-committed")), false);
    // The look-up read the row without caching it, so merely asking leaves the session unloaded.
    EXPECT_FALSE(cached_entries(second_child));
    EXPECT_EQ(row(second_child), row_before);
    EXPECT_TRUE(app->emitted().empty());

    // A cached list is what counts for a loaded session.
    store_session_entries(second_child, {entry("q-only", second_child)});
    // The row still holds op-committed, but the cached list does not, and the cached list decides.
    EXPECT_EQ(await(outbox_scope_contains_operation(app, base, "op-committed")), false);
    EXPECT_EQ(await(outbox_scope_contains_operation(app, base, "op-q-only")), true);
}

TEST_F(OutboxScopeTest, CommittedOperationLeavesEveryOutboxOfTheScopeInOrder) {
    seed(base);
    seed(child);
    seed(second_child);
    seed(other);
    app->clear();
    // The seeding writes above may have caused follow-ups of their own, so only calls after this
    // count are examined.
    const auto calls_before = follower->calls().size();

    // Started from a grandchild session on purpose: the removal must still reach base and child.
    const auto removed = await(remove_committed_operation_from_outbox_scope(app, second_child, "op-committed"));
    ASSERT_TRUE(removed) << removed.error().to_string();

    // One event per session, in the order of the scope: base first, then its children.
    EXPECT_EQ(outbox_events(), (std::vector<std::string>{base, child, second_child}));
    for (const auto& id : {base, child, second_child}) {
        const auto cached = cached_entries(id);
        ASSERT_TRUE(cached) << id;
        // Three entries were seeded and only the middle one carried the committed operation.
        ASSERT_EQ(cached->size(), 2u) << id;
        for (const auto& e : *cached) EXPECT_NE(e.operation_id, "op-committed") << id;
        EXPECT_EQ(storage::persistence::decode_stored_entries(*row(id), id)->size(), 2u) << id;
    }
    // The unrelated session holds the same operation id but lies outside the scope, so it keeps
    // all three entries.
    EXPECT_EQ(cached_entries(other)->size(), 3u);

    const auto calls = follower->calls();
    ASSERT_EQ(calls.size(), calls_before + 3);
    // The message was committed, not withdrawn, so none of the follow-ups may decline it.
    for (std::size_t i = calls_before; i < calls.size(); ++i) EXPECT_FALSE(calls[i].decline_removed_messages);
}

TEST_F(OutboxScopeTest, ASessionLeftEmptyLosesItsRowAndItsKey) {
    auto only = entry("q-1", child);
    only.operation_id = "op-committed";
    ASSERT_TRUE(write(child, {only}));
    // Called for base, while the only entry sits in the child.
    ASSERT_TRUE(await(remove_committed_operation_from_outbox_scope(app, base, "op-committed")));
    // An outbox that becomes empty is deleted as a row, not stored as an empty list, and its
    // cached list goes with it.
    EXPECT_FALSE(row(child));
    EXPECT_FALSE(cached_entries(child));
}

} // namespace
} // namespace tovalo::chat::outbox::service::scope
