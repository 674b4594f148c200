// Commit authority over a list of entries, and the ledger queries of a
// submission, on the operation ledger's real table.
#include "chat/outbox/service/ledger/entry_authority.hpp"
#include "chat/outbox/service/ledger/live_owner.hpp"
#include "chat/outbox/service/ledger/operation_results.hpp"
#include "chat/operation_ledger/memory.hpp"
#include "chat/outbox/service/ledger/ledger_outbox_fixture.hpp"

#include <functional>

namespace tovalo::chat::outbox::service::ledger {
namespace {

using contracts::ChatSendStatus;
using storage::persistence::Entries;

// Where one operation id ended up in an authority result. Neither means that it is in neither set,
// so the ledger gives no ground to remove or hold its entry.
enum class Bucket { Sent, Review, Neither };

// Runs up to the reason and stops there, so the text of the underlying error is not pinned. The
// placeholders take the operation id first and the session second.
constexpr std::string_view kHoldWarning = "WARN app::chat::outbox::service::ledger::commit_authority: Holding chat "
                                          "outbox operation '{}' for session '{}' because sent authority could not "
                                          "be read: ";

// Tests write ledger rows with put and put_accepted, register runs with start_run, and then ask
// authority about entries carrying the same ids. The sessions base, child and second_child belong
// to one scope, while other lies outside it.
class CommitAuthorityTest : public testing::OutboxLedgerTest {
public:
    // Builds one entry per id, in the given order. The operation id is set explicitly, so blank,
    // padded and repeated ids reach the code under test exactly as written.
    Entries entries_of(const std::vector<std::string>& operation_ids) const {
        Entries list;
        for (const auto& id : operation_ids) {
            auto e = entry("q-" + id, base);
            e.operation_id = id;
            list.push_back(std::move(e));
        }
        return list;
    }
    // Waits for the answer and returns it. The session decides which scope's rows and runs count.
    EntryCommitAuthority authority(const std::string& session, Entries list) {
        return await(commit_authority_for_entries(app, session, std::move(list)));
    }
    // Looks in the sent set first, so an id in both sets reads as Sent. A Review answer therefore
    // also proves that the id is not in the sent set, but a Sent answer says nothing about the
    // review set.
    static Bucket bucket_of(const EntryCommitAuthority& a, const std::string& id) {
        if (a.sent_operation_ids.contains(id)) return Bucket::Sent;
        if (a.review_operation_ids.contains(id)) return Bucket::Review;
        return Bucket::Neither;
    }
    std::string hold_warning(const std::string& operation_id, const std::string& session) const {
        return fmt::format(fmt::runtime(kHoldWarning), operation_id, session);
    }
};

TEST_F(CommitAuthorityTest, EachLedgerStateFindsItsSet) {
    struct Case {
        const char* operation_id;
        // Writes the rows of the case when called, not when the table is built. The loop further
        // down calls it before authority is asked.
        std::function<void()> ledger;
        Bucket bucket;
    };
    const std::vector<Case> cases = {
        {"op-nothing", [] {}, Bucket::Neither},
        {"op-sent-here", [&] { put(base, "op-sent-here", "sent"); }, Bucket::Sent},
        {"op-sent-in-child", [&] { put(child, "op-sent-in-child", "sent"); }, Bucket::Sent},
        {"op-sent-elsewhere", [&] { put(other, "op-sent-elsewhere", "sent"); }, Bucket::Neither},
        {"op-sending-elsewhere", [&] { put(other, "op-sending-elsewhere", "sending"); }, Bucket::Neither},
        {"op-failed", [&] { put(base, "op-failed", "failed"); }, Bucket::Neither},
        {"op-unknown-status", [&] { put(base, "op-unknown-status", "paused"); }, Bucket::Neither},
        {"op-sending", [&] { put(child, "op-sending", "sending"); }, Bucket::Review},
        {"op-canceled-accepted",
         [&] {
             // Accepted at 7 and then canceled: the send had got through, so the operation needs a
             // review. The next case is the same cancel without an accepted time and ends in
             // Neither.
             put(base, "op-canceled-accepted", "canceled",
                 payload(send_result(ChatSendStatus::Canceled, "op-canceled-accepted", 7, std::nullopt)));
         },
         Bucket::Review},
        {"op-canceled",
         [&] {
             put(base, "op-canceled", "canceled",
                 payload(send_result(ChatSendStatus::Canceled, "op-canceled", std::nullopt, std::nullopt)));
         },
         Bucket::Neither},
        {"op-failed-then-sending",
         [&] {
             // The last argument orders the rows by age. The failed row at 20 is newer than the
             // sending row at 10, but it does not hide it, so the operation still goes to review.
             put(base, "op-failed-then-sending", "failed", std::nullopt, 20);
             put(child, "op-failed-then-sending", "sending", std::nullopt, 10);
         },
         Bucket::Review},
        {"op-sent-beside-sending",
         [&] {
             // Sent proof wins even when it is older: the sent row at 10 beats the sending row at
             // 20, although they belong to different sessions of the scope.
             put(base, "op-sent-beside-sending", "sending", std::nullopt, 20);
             put(second_child, "op-sent-beside-sending", "sent", std::nullopt, 10);
         },
         Bucket::Sent},
        {"op-accepted-live", [&] { put_accepted(base, "op-accepted-live", "run-live"); }, Bucket::Neither},
        {"op-accepted-live-in-child", [&] { put_accepted(base, "op-accepted-live-in-child", "run-child"); },
         Bucket::Neither},
        {"op-accepted-no-run", [&] { put_accepted(base, "op-accepted-no-run", "run-gone"); }, Bucket::Review},
        {"op-accepted-other-scope-run", [&] { put_accepted(base, "op-accepted-other-scope-run", "run-other"); },
         Bucket::Review},
        {"op-unreadable", [&] { put(base, "op-unreadable", "sending", "{broken"); }, Bucket::Review},
    };
    // These runs decide the accepted cases. run-child is registered under second_child while its
    // ledger row is under base, and still counts as live. run-other is live only outside the
    // scope, and run-gone is never started, so both of those operations go to review.
    start_run(base, "run-live");
    start_run(second_child, "run-child");
    start_run(other, "run-other");
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        c.ledger();
        ids.emplace_back(c.operation_id);
    }

    // One call covers all the cases, so an unreadable row must not spoil the answers for the other
    // operations.
    const auto result = authority(base, entries_of(ids));
    for (const auto& c : cases) EXPECT_EQ(bucket_of(result, c.operation_id), c.bucket) << c.operation_id;
    const auto log = platform::log::capture_peek();
    EXPECT_EQ(occurrences(log, hold_warning("op-unreadable", base)), 1u) << log;
    // The total is one as well: operations under review for a readable reason, such as op-sending,
    // log no such warning.
    EXPECT_EQ(occurrences(log, "Holding chat outbox operation"), 1u) << log;

    // Sent proof under one session of the scope counts for every other one.
    const auto from_sibling = authority(second_child, entries_of({"op-sent-in-child", "op-sent-here"}));
    EXPECT_EQ(from_sibling.sent_operation_ids, (scope::OperationIds{"op-sent-in-child", "op-sent-here"}));
    const auto from_elsewhere = authority(other, entries_of({"op-sent-in-child", "op-sent-elsewhere"}));
    // The same sent row that counted for second_child proves nothing here, since other does not
    // share its scope.
    EXPECT_EQ(from_elsewhere.sent_operation_ids, (scope::OperationIds{"op-sent-elsewhere"}));
}

TEST_F(CommitAuthorityTest, AnAcceptedOperationGoesToReviewOnceItsRunIsGone) {
    // The row and the run are in child but the question is asked from base, so both are found
    // through the scope.
    put_accepted(child, "op-a", "run-1");
    start_run(child, "run-1");
    auto result = authority(base, entries_of({"op-a"}));
    EXPECT_EQ(bucket_of(result, "op-a"), Bucket::Neither);
    // The ledger row stays the same. Only the end of the run moves the operation from Neither to
    // Review.
    stop_run(child, "run-1");
    result = authority(base, entries_of({"op-a"}));
    EXPECT_EQ(bucket_of(result, "op-a"), Bucket::Review);
    // Another run of the scope does not own it.
    start_run(base, "run-2");
    result = authority(base, entries_of({"op-a"}));
    EXPECT_EQ(bucket_of(result, "op-a"), Bucket::Review);
}

TEST_F(CommitAuthorityTest, BlankIdsAreSkippedAndAnIdCarriedTwiceIsReadOnce) {
    // Sent rows really exist for both blank ids, so their absence from the result shows that they
    // were skipped, not merely not found.
    put(base, "   ", "sent");
    put(base, "", "sent");
    put(base, "op-unreadable", "sending", "{broken");
    put(base, "op-sent", "sent");
    // Each real id comes twice. A second read of op-unreadable would log a second warning, which
    // the count of one below rules out.
    auto list = entries_of({"   ", "", "op-unreadable", "op-sent", "op-unreadable", "op-sent"});
    const auto result = authority(base, list);
    EXPECT_EQ(result.sent_operation_ids, (scope::OperationIds{"op-sent"}));
    EXPECT_EQ(result.review_operation_ids, (scope::OperationIds{"op-unreadable"}));
    const auto log = platform::log::capture_peek();
    EXPECT_EQ(occurrences(log, "Holding chat outbox operation"), 1u) << log;
    // Ids are taken exactly as they stand: a padded id is its own operation.
    EXPECT_EQ(authority(base, entries_of({" op-sent"})).sent_operation_ids, scope::OperationIds{});
}

TEST_F(CommitAuthorityTest, WithoutADatabaseEveryOperationIsHeldForReview) {
    // With the table renamed, each read fails. The call still returns a result: a failed read
    // holds the operation instead of ending the whole request, and each one logs its own warning.
    exec("ALTER TABLE chat_operation_ledger RENAME TO chat_operation_ledger_away");
    const auto result = authority(base, entries_of({"op-1", "op-2"}));
    EXPECT_TRUE(result.sent_operation_ids.empty());
    EXPECT_EQ(result.review_operation_ids, (scope::OperationIds{"op-1", "op-2"}));
    EXPECT_EQ(occurrences(platform::log::capture_peek(), "Holding chat outbox operation"), 2u);
}

TEST_F(CommitAuthorityTest, TheAcceptedResultIsTheNewestInScope) {
    // The answer has two layers: the outer one tells whether the read worked, the inner one
    // whether an accepted result was found. Here the read works and finds nothing.
    const auto none = await(accepted_operation_result_for_session_scope(settings, base, "op-a"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // At 40 this is the newest accepted row, but it is out of scope. Within the scope 30 beats 10,
    // so run-new is expected.
    put_accepted(other, "op-a", "run-other", 40);
    put_accepted(child, "op-a", "run-old", 10);
    put_accepted(second_child, "op-a", "run-new", 30);
    put(base, "op-a", "sending", std::nullopt, 50);  // no accepted result
    const auto accepted = await(accepted_operation_result_for_session_scope(settings, base, "op-a"));
    ASSERT_TRUE(accepted) << accepted.error().to_string();
    ASSERT_TRUE(*accepted);
    EXPECT_EQ((*accepted)->run_id, "run-new");
    EXPECT_EQ(**accepted, send_result(ChatSendStatus::Sending, "op-a", 5, "run-new"));

    // A result whose status is not "sending", or an entry that is not, does not count.
    put(second_child, "op-b", "sending", payload(send_result(ChatSendStatus::Sent, "op-b", 5, "run-1")));
    put(child, "op-b", "canceled", payload(send_result(ChatSendStatus::Sending, "op-b", 5, "run-1")));
    const auto not_accepted = await(accepted_operation_result_for_session_scope(settings, base, "op-b"));
    ASSERT_TRUE(not_accepted);
    EXPECT_FALSE(*not_accepted);

    // An unreadable payload is returned as an error here, not as "nothing accepted".
    // commit_authority_for_entries differs: it turns the same kind of row into a hold.
    put(child, "op-c", "sending", "{broken");
    const auto failed = await(accepted_operation_result_for_session_scope(settings, base, "op-c"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::InternalError);
}

TEST_F(CommitAuthorityTest, HistoryIsAnyStoredRowOfTheScope) {
    EXPECT_EQ(await(operation_id_has_history_for_session_scope(settings, base, "op-h")), false);
    put(other, "op-h", "sent");
    EXPECT_EQ(await(operation_id_has_history_for_session_scope(settings, base, "op-h")), false);
    // Memory alone is no history.
    const auto key = operation_ledger::memory::operation_ledger_key(base, "op-h");
    contracts::ChatOperationLedgerEntry remembered;
    remembered.status = "sending";
    ASSERT_TRUE(operation_ledger::memory::store_operation_ledger_memory_fallback(key, remembered));
    EXPECT_EQ(await(operation_id_has_history_for_session_scope(settings, base, "op-h")), false);
    // Removed again so that the true answers below can only come from the stored row.
    operation_ledger::memory::remove_operation_ledger_memory_fallback(key);
    // A failed row is history too. It belongs to second_child, yet both base and child see it.
    put(second_child, "op-h", "failed");
    EXPECT_EQ(await(operation_id_has_history_for_session_scope(settings, base, "op-h")), true);
    EXPECT_EQ(await(operation_id_has_history_for_session_scope(settings, child, "op-h")), true);

    // A read that fails must come back as an error. Answering false would claim that the operation
    // was never tried.
    exec("ALTER TABLE chat_operation_ledger RENAME TO chat_operation_ledger_away");
    const auto failed = await(operation_id_has_history_for_session_scope(settings, base, "op-h"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::DatabaseError);
}

// Works on plain values, with no ledger table or registered runs: the list of runs is passed in.
TEST(OutboxAcceptedLiveOwner, TheRunMustBeRegisteredForASessionOfTheScope) {
    using contracts::ChatActiveRun;
    const auto accepted = testing::OutboxLedgerTest::send_result(ChatSendStatus::Sending, "op", 5, "run-1");
    // Keeps the Sending status and accepted time, so only the missing run id can make the answer
    // false.
    auto without_run = accepted;
    without_run.run_id.reset();
    struct Case {
        const char* name;
        contracts::ChatSendResult result;
        std::vector<ChatActiveRun> runs;
        bool owned;
    };
    // A run counts when its id matches and its session is B or a child written as "B::...". A
    // shared prefix is not enough, so B2 is refused. In the child's case the match stands second,
    // behind an unrelated run, so the search must go past the first.
    const std::vector<Case> cases = {
        {"no runs", accepted, {}, false},
        {"no run id", without_run, {{"B", "run-1", 1, 1}}, false},
        {"the session's run", accepted, {{"B", "run-1", 1, 1}}, true},
        {"a child's run", accepted, {{"X", "run-9", 1, 1}, {"B::skills-agent::t", "run-1", 1, 1}}, true},
        {"another run of the session", accepted, {{"B", "run-2", 1, 1}}, false},
        {"the run in another scope", accepted, {{"C", "run-1", 1, 1}}, false},
        {"a session that only starts like it", accepted, {{"B2", "run-1", 1, 1}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accepted_result_has_live_owner_in_runs("B", c.result, c.runs), c.owned) << c.name;
    }
    // The scope works upwards as well: asked from a child session, a run registered under the base
    // session B still counts as the owner.
    EXPECT_TRUE(accepted_result_has_live_owner_in_runs("B::skills-agent", accepted, {{"B", "run-1", 1, 1}}));
}

TEST(OutboxLedgerAttemptEvidence, ByStatus) {
    struct Case {
        const char* status;
        std::optional<std::int64_t> accepted_at;
        // Separates an entry without a result from one whose result lacks an accepted time. For
        // canceled, both give no evidence.
        bool has_result;
        bool evidence;
    };
    // Sent and sending are evidence by status alone. Failed is none even with an accepted time of
    // 5, while canceled is evidence only with such a time. The status is matched exactly, so
    // "Sent" with a capital does not count.
    const std::vector<Case> cases = {
        {"sent", std::nullopt, false, true},       {"sending", std::nullopt, false, true},
        {"failed", 5, true, false},                {"canceled", 5, true, true},
        {"canceled", std::nullopt, true, false},   {"canceled", std::nullopt, false, false},
        {"Sent", std::nullopt, false, false},      {"", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        contracts::ChatOperationLedgerEntry entry;
        entry.status = c.status;
        if (c.has_result) {
            // The result's own status is Canceled in every case, even beside "failed", so the
            // expected differences come from the entry's status and the accepted time.
            entry.result = testing::OutboxLedgerTest::send_result(ChatSendStatus::Canceled, "op", c.accepted_at, {});
        }
        EXPECT_EQ(operation_entry_has_attempt_evidence(entry), c.evidence) << c.status;
    }
}

} // namespace
} // namespace tovalo::chat::outbox::service::ledger
