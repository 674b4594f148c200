// The submission flow on a real database with scripted neighbours: repeated
// submissions, convergence, conflicts, placement, the drain it wakes, the
// agent's limits, messages from other sessions, and the all-or-nothing
// transaction under the chat-settings authority.
#include "chat/outbox/service/commands/submit/flow.hpp"

#include "chat/outbox/service/commands/submit/operation_identity.hpp"
#include "chat/outbox/service/ledger/commit_authority.hpp"
#include "chat/outbox/service/commands/submit/submit_fixture.hpp"

#include <future>
#include <memory>
#include <mutex>

namespace tovalo::chat::outbox::service::commands::submit::flow {
namespace {

using namespace std::chrono_literals;
using model::records::WorkspaceChatOutboxSendMode;
using model::records::WorkspaceChatOutboxStatus;
using model::records::WorkspaceChatOutboxSubmitIntent;
using model::records::WorkspaceChatSpeedMode;
using outbox::testing::SubmitTest;
using storage::persistence::Entries;
using tovalo::testing::eventually;

// The full text including the kind's prefix. It is expected both when a changed request is caught
// early and when another fingerprint turns up only inside the transaction.
constexpr std::string_view kChanged = "Conflict: A changed queued message requires a new operationId.";

class SubmitFlowTest : public SubmitTest {
public:
    // The stored list, marked sending for the entry of `queue_id`.
    void mark_sending(const std::string& session, const std::string& queue_id) {
        ASSERT_TRUE(change(session, [queue_id](Entries entries) {
            for (auto& e : entries) {
                if (e.queue_id == queue_id) e.status = WorkspaceChatOutboxStatus::Sending;
            }
            return entries;
        }, false));
    }
};

TEST_F(SubmitFlowTest, TheSameRequestTwiceWhileQueuedLeavesOneEntry) {
    const auto first = submit(request("q-1", base));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->receipt.queue_id, "q-1");
    EXPECT_EQ(first->receipt.operation_id, "op-q-1");
    const auto again = submit(request("q-1", base));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(queue_ids(again->entries), (std::vector<std::string>{"q-1"}));
    EXPECT_EQ(identities(), 1);
    // The repeat adds no entry and no identity, yet it wakes the drain again, because the entry is
    // still waiting. A repeat of an entry that is already sending wakes none.
    EXPECT_EQ(spawned(), (std::vector<DrainSpawn>{{base, Kind::Normal}, {base, Kind::Normal}}));
    // The stored entry carries the session's selection.
    ASSERT_TRUE(again->entries[0].selection_snapshot);
    EXPECT_EQ(again->entries[0].selection_snapshot->model, "gpt-5");
}

TEST_F(SubmitFlowTest, AChangedTextIsRefusedBeforeAnyLockIsTaken) {
    ASSERT_TRUE(submit(request("q-1", base)));
    auto changed = request("q-1", base);
    // One letter differs under the same operation id. That is enough, since the fingerprint
    // recorded with the first submission covers the text.
    changed.user_text = "Hellp";
    const auto refused = submit(changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), kChanged);
    // The single call belongs to the first submission: the refused one ended before its settings
    // were reconciled.
    EXPECT_EQ(reconciler->calls.load(), 1);
}

TEST_F(SubmitFlowTest, ARepeatConvergesAfterTheEntryWasSentOrRemoved) {
    ASSERT_TRUE(submit(request("q-1", base)));
    // Stays queued throughout the first half, to show that convergence removes the confirmed entry
    // and not the whole list.
    ASSERT_TRUE(submit(request("q-2", base)));
    // Sent through the scoped session: the ledger's row there confirms it for
    // the base, and the entry leaves every outbox of the scope.
    ASSERT_TRUE(settings->save_operation_ledger_row(child, "op-q-1", "sent", std::nullopt, 5));
    const auto events = outbox_events().size();
    const auto converged = submit(request("q-1", base));
    ASSERT_TRUE(converged) << converged.error().to_string();
    EXPECT_EQ(queue_ids(converged->entries), (std::vector<std::string>{"q-2"}));
    EXPECT_EQ(converged->receipt.queue_id, "q-1");
    EXPECT_GT(outbox_events().size(), events);
    const auto repaired = MUST(settings->load_operation_ledger_row(child, "op-q-1"));
    ASSERT_TRUE(repaired && repaired->result_json);
    // The row was saved without a result. Converging writes one and takes its completion time from
    // the row, hence the 5 and not the current time.
    EXPECT_NE(repaired->result_json->find(R"("completedAt":5)"), std::string::npos) << *repaired->result_json;
    // Removed by the user: the answer is the list, nothing is stored again.
    ASSERT_TRUE(change(base, [](Entries) { return Entries{}; }));
    const auto spawns = spawn_count();
    const auto removed = submit(request("q-2", base));
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_TRUE(removed->entries.empty());
    EXPECT_FALSE(row(base));
    EXPECT_EQ(spawn_count(), spawns);
    // Two calls for the two first submissions: neither the sent nor the removed repeat gets as far
    // as reconciling.
    EXPECT_EQ(reconciler->calls.load(), 2);
}

TEST_F(SubmitFlowTest, ADeadAcceptedOperationIsLeftForReconciliationAndALiveOneAnswered) {
    ASSERT_TRUE(submit(request("q-1", base)));
    mark_sending(base, "q-1");
    contracts::ChatSendResult accepted;
    accepted.run_id = "run-1";
    services->ledger_accepted["op-q-1"] = accepted;
    // The accepted run is live in the child session, while the entry is in the base's list. A live
    // run in the scope is enough for the repeat to be answered with the list as it stands.
    run_of(child, "run-1");
    const auto live = submit(request("q-1", base));
    ASSERT_TRUE(live);
    ASSERT_EQ(live->entries.size(), 1u);
    EXPECT_EQ(live->entries[0].status, WorkspaceChatOutboxStatus::Sending);

    // No live owner: only the agent's history can tell what became of it.
    // The repeat stores nothing: no hold that would strand a delivered
    // message, no fresh queued copy that would send it again, no drain.
    runs->set({});
    const auto before = row(base);
    const auto spawns = spawn_count();
    const auto dead = submit(request("q-1", base));
    ASSERT_TRUE(dead) << dead.error().to_string();
    ASSERT_EQ(dead->entries.size(), 1u);
    EXPECT_EQ(dead->entries[0].status, WorkspaceChatOutboxStatus::Sending);
    EXPECT_TRUE(dead->entries[0].auto_drain);
    EXPECT_FALSE(dead->entries[0].error);
    // Compares the stored row as a whole, so even a rewrite that only changed a timestamp would
    // fail.
    EXPECT_EQ(row(base), before);
    EXPECT_EQ(spawn_count(), spawns);
}

// An entry held because its delivery could not be confirmed stays held when
// the page repeats its submission; it would otherwise be sent a second time.
TEST_F(SubmitFlowTest, ARepeatOfAnEntryHeldAsUnconfirmedLeavesItHeld) {
    ASSERT_TRUE(submit(request("q-1", base)));
    ASSERT_TRUE(change(base, [](Entries entries) {
        for (auto& e : entries) {
            // Auto drain off together with this error makes up the hold. The text comes from the
            // ledger's constant, so the test follows the service if the wording changes.
            e.auto_drain = false;
            e.error = std::string(ledger::kUnconfirmedDeliveryError);
        }
        return entries;
    }, false));
    const auto held = row(base);
    const auto spawns = spawn_count();
    const auto repeated = submit(request("q-1", base));
    ASSERT_TRUE(repeated) << repeated.error().to_string();
    ASSERT_EQ(repeated->entries.size(), 1u);
    EXPECT_FALSE(repeated->entries[0].auto_drain);
    EXPECT_EQ(repeated->entries[0].error, std::string(ledger::kUnconfirmedDeliveryError));
    EXPECT_EQ(row(base), held);
    EXPECT_EQ(spawn_count(), spawns);
}

// Which refusal is given depends on what is still recorded. With no identity but traces of the
// operation in the ledger or in another outbox, the request cannot be compared and the answer
// speaks of prior history. With an identity whose fingerprint differs, the answer is that the
// message was changed.
TEST_F(SubmitFlowTest, AnOperationWithPriorHistoryOrAnotherSessionOfTheScopeIsRefused) {
    services->ledger_history.insert("op-q-9");
    const auto ledger = submit(request("q-9", base));
    ASSERT_FALSE(ledger);
    EXPECT_EQ(ledger.error().to_string(),
              "Conflict: This operation has prior delivery history that cannot be safely matched to this request. "
              "Check the timeline before sending a new message.");

    ASSERT_TRUE(submit(request("q-1", child)));
    // Queued in another outbox of the scope, no identity of its own yet: history.
    exec("DELETE FROM workspace_chat_outbox_operation_identity");
    const auto elsewhere = submit(request("q-1", base));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().kind(), ErrorKind::Conflict);
    EXPECT_NE(elsewhere.error().detail().find("prior delivery history"), std::string::npos);
    // With the identity recorded under the base session: a changed message,
    // since the fingerprint covers the session id.
    ASSERT_TRUE(submit(request("q-2", child)));
    const auto second = submit(request("q-2", base));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), kChanged);
}

TEST_F(SubmitFlowTest, ARepeatWhileSendingChangesNothingAndAnEditIsRefused) {
    ASSERT_TRUE(submit(request("q-1", base)));
    mark_sending(base, "q-1");
    const auto stored = row(base);
    // Taken after the first submission has spawned its own drain, so the later comparison concerns
    // the repeat alone.
    const auto spawns = spawn_count();
    const auto repeat = submit(request("q-1", base));
    ASSERT_TRUE(repeat) << repeat.error().to_string();
    ASSERT_EQ(repeat->entries.size(), 1u);
    EXPECT_EQ(repeat->entries[0].status, WorkspaceChatOutboxStatus::Sending);
    EXPECT_EQ(spawn_count(), spawns);
    EXPECT_EQ(row(base), stored);

    // The same queue id with a new operation id is an edit, not a repeat. A waiting entry would
    // accept it, but one that is sending may already be on its way with the old text.
    auto edit = request("q-1", base);
    edit.operation_id = "op-edit";
    const auto refused = submit(edit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Conflict: This message has started sending. Submit your edit as a new message.");
}

TEST_F(SubmitFlowTest, AStaleSendingDuplicateIsReconciledWithTheLedger) {
    ASSERT_TRUE(submit(request("q-1", base)));
    mark_sending(base, "q-1");
    lanes.clear();  // no drain runs
    // The commit authority knows the operation as sent, so the entry still marked sending is a
    // leftover. The repeat drops it, and as the list is then empty its row goes too.
    services->authority.sent.insert("op-q-1");
    const auto repeat = submit(request("q-1", base));
    ASSERT_TRUE(repeat) << repeat.error().to_string();
    EXPECT_TRUE(repeat->entries.empty());
    // One read, made by the repeat: the first submission had nothing to look up.
    EXPECT_EQ(services->commit_authority_reads.load(), 1);
    EXPECT_FALSE(row(base));
    ASSERT_TRUE(quiet());
}

TEST_F(SubmitFlowTest, PlacementFollowsTheIntent) {
    // Each submission goes in front of the earlier ones: q-1, then q-2 q-1, then q-3 q-2 q-1.
    for (const auto* id : {"q-1", "q-2", "q-3"}) ASSERT_TRUE(submit(request(id, base)));
    // New "automatic" submissions go to the head of the waiting ones.
    EXPECT_EQ(queue_ids(MUST(await(storage::persistence::ensure_session_loaded(app, base)))),
              (std::vector<std::string>{"q-3", "q-2", "q-1"}));
    // From here on q-3 keeps its place at the front, because nothing may be placed ahead of an
    // entry that is being sent.
    mark_sending(base, "q-3");

    auto enqueue = request("q-1", base);
    // A new operation id turns the request into an edit of the queued q-1. With the enqueue intent
    // the entry takes over the new operation and stays at index 2.
    enqueue.operation_id = "op-q-1-edit";
    enqueue.intent = WorkspaceChatOutboxSubmitIntent::Enqueue;
    auto kept = submit(enqueue);
    ASSERT_TRUE(kept) << kept.error().to_string();
    EXPECT_EQ(queue_ids(kept->entries), (std::vector<std::string>{"q-3", "q-2", "q-1"}));
    EXPECT_EQ(kept->entries[2].operation_id, "op-q-1-edit");

    auto automatic = request("q-1", base);
    // The default intent moves the edited entry to the front of the waiting ones, which is behind
    // q-3. The order q-3 q-2 q-1 becomes q-3 q-1 q-2.
    automatic.operation_id = "op-q-1-again";
    auto moved = submit(automatic);
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(queue_ids(moved->entries), (std::vector<std::string>{"q-3", "q-1", "q-2"}));
}

TEST_F(SubmitFlowTest, ASteeringSubmissionWakesTheSteerDrain) {
    auto steering = request("q-s", base);
    steering.send_mode = WorkspaceChatOutboxSendMode::SteerRunning;
    steering.expected_active_run_id = "run-1";
    auto interrupting = request("q-i", base);
    interrupting.send_mode = WorkspaceChatOutboxSendMode::InterruptRunning;
    ASSERT_TRUE(submit(steering));
    ASSERT_TRUE(submit(interrupting));
    ASSERT_TRUE(submit(request("q-q", base)));
    // Steering alone gets a drain of its own kind. An interrupting submission wakes the normal
    // drain, which contains the interrupt step.
    EXPECT_EQ(spawned(),
              (std::vector<DrainSpawn>{{base, Kind::Steer}, {base, Kind::Normal}, {base, Kind::Normal}}));
}

TEST_F(SubmitFlowTest, AClaudeSessionRefusesReplaceLatestAndFast) {
    auto replace = request("q-r", base);
    replace.intent = WorkspaceChatOutboxSubmitIntent::ReplaceLatest;
    replace.send_mode = WorkspaceChatOutboxSendMode::InterruptRunning;
    auto fast = request("q-f", base);
    fast.speed_mode = WorkspaceChatSpeedMode::Fast;
    ASSERT_TRUE(submit(replace));  // a Codex session accepts both
    ASSERT_TRUE(submit(fast));
    reconciler->agent = tovalo::runtime::ChatAgent::Claude;
    // New queue and operation ids make these new submissions. With the old ones they would count
    // as repeats of what the other agent's session has already accepted.
    replace.queue_id = "q-r2";
    replace.operation_id = "op-r2";
    fast.queue_id = "q-f2";
    fast.operation_id = "op-f2";
    EXPECT_EQ(submit(replace).error().to_string(), "Validation error: This agent cannot replace a sent message.");
    EXPECT_EQ(submit(fast).error().to_string(), "Validation error: This agent does not support the speed setting.");
    // Empties the settings while the agent stays the same. The plain request below uses neither
    // refused feature, so its error comes from the missing settings.
    reconciler->settings = {};
    EXPECT_EQ(submit(request("q-n", base)).error().to_string(), "Conflict: Session chat settings are not initialized");
}

TEST_F(SubmitFlowTest, AHeldMessageFromAnotherSessionIsStoredNeedingApproval) {
    insert_session_row("s-sender");
    auto r = request("q-m", base);
    r.operation_id = "session-message-1";
    // The last argument is the hold reason. Given one, the entry is stored with auto drain off and
    // the message is recorded as needing approval, both in the same submission.
    const auto held = await(submit_session_message(app, r, outbox::testing::sample_origin(), "Approve it first."));
    ASSERT_TRUE(held) << held.error().to_string();
    ASSERT_EQ(held->entries.size(), 1u);
    EXPECT_FALSE(held->entries[0].auto_drain);
    EXPECT_EQ(held->entries[0].hold_reason, "Approve it first.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_messages WHERE operation_id = 'session-message-1' AND "
                    "delivery = 'needs-approval' AND recipient_session_id = $1",
                    {base}),
              1);

    // Differs from an ordinary request in its ids alone. The operation id has the form kept for
    // messages between sessions, and the public entry point refuses it, whereas
    // submit_session_message above takes it.
    auto forged = request("q-x", base);
    forged.operation_id = "session-message-2";
    EXPECT_EQ(submit(forged).error().to_string(),
              "Validation error: Only Tovalo can queue a message from another session.");
}

TEST_F(SubmitFlowTest, AnotherFingerprintRecordedMeanwhileRollsEverythingBack) {
    insert_session_row("s-sender");
    auto r = request("q-m", base);
    r.operation_id = "session-message-1";
    // Queued without an identity yet, as it was.
    const auto listed = model::records::WorkspaceChatOutboxSubmitRequest(r).into_entry(
        tovalo::runtime::SessionChatSettingsPair{"gpt-5", "high"});
    auto with_origin = listed;
    with_origin.session_message = outbox::testing::sample_origin();
    ASSERT_TRUE(write(base, {with_origin}));
    const auto stored = row(base);
    // The hook runs while the settings are reconciled, which is after the first look at the
    // identity and before the transaction records one. That places the foreign fingerprint exactly
    // in the gap the transaction has to check again.
    reconciler->on_call = [&](const std::string&) {
        exec("INSERT INTO workspace_chat_outbox_operation_identity VALUES ($1, 'session-message-1', 'other')",
             {base});
    };
    const auto refused = await(submit_session_message(app, r, outbox::testing::sample_origin(), std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), kChanged);
    EXPECT_EQ(row(base), stored);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_session_messages"), 0);
    // This row was inserted by the hook outside the refused transaction, so it survives, while the
    // submission's own message and list changes are gone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_chat_outbox_operation_identity WHERE request_fingerprint = "
                    "'other'"),
              1);
}

TEST_F(SubmitFlowTest, AFailingCommitLeavesRowCacheAndDrainsUntouched) {
    // A deferred foreign key fails at COMMIT only.
    exec("CREATE TABLE commit_fault (id TEXT REFERENCES sessions(id) DEFERRABLE INITIALLY DEFERRED)");
    // The trigger adds a reference to a session that does not exist. Because the key is deferred,
    // the identity's insert itself succeeds and every step of the submission runs before the
    // commit fails.
    exec("CREATE TRIGGER commit_fault_on_identity AFTER INSERT ON workspace_chat_outbox_operation_identity "
         "BEGIN INSERT INTO commit_fault VALUES ('no-such-session'); END");
    const auto failed = submit(request("q-1", base));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::DatabaseError);
    EXPECT_TRUE(failed.error().detail().starts_with("Failed to commit workspace chat outbox operation identity: "))
        << failed.error().detail();
    EXPECT_FALSE(row(base));
    EXPECT_EQ(identities(), 0);
    // No cached list at all, which is not the same as a cached empty one. If the cache, the events
    // or the drain came before the commit, they would act on an entry the database never stored.
    EXPECT_EQ(storage::persistence::cached_entries(base), std::nullopt);
    EXPECT_TRUE(spawned().empty());
    EXPECT_TRUE(outbox_events().empty());
}

TEST_F(SubmitFlowTest, ConcurrentIdenticalSubmissionsEndWithOneEntryAndOneIdentity) {
    std::vector<std::future<Result<SubmitResult>>> running;
    for (int i = 0; i < 4; ++i) {
        // The explicit launch policy gives every submission its own thread. Under the default
        // policy they could be deferred until get() and run one after another, with no overlap to
        // test.
        running.push_back(std::async(std::launch::async, [this] { return submit(request("q-1", base)); }));
    }
    for (auto& f : running) {
        const auto r = f.get();
        // All four must succeed. Those that lose the race are answered as repeats and not with a
        // conflict, since their fingerprints are equal.
        EXPECT_TRUE(r) << r.error().to_string();
    }
    EXPECT_EQ(queue_ids(MUST(await(storage::persistence::ensure_session_loaded(app, base)))),
              (std::vector<std::string>{"q-1"}));
    EXPECT_EQ(identities(), 1);
}

// The list stays with the session that was addressed, but the identity is kept once per scope,
// under the base. This is how the same operation sent through another session of the scope is
// found.
TEST_F(SubmitFlowTest, AChildSessionsIdentityLivesUnderItsBaseSession) {
    ASSERT_TRUE(submit(request("q-1", child)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_chat_outbox_operation_identity WHERE session_id = $1", {base}), 1);
    EXPECT_TRUE(row(child));
    EXPECT_FALSE(row(base));
}

TEST_F(SubmitFlowTest, TheAuthorityIsHeldAcrossPreparationAndStore) {
    // Owned by the hook too: it can run from a background task after this
    // test's body ends.
    struct Pause {
        std::promise<void> release;
        // Declared after the promise because members are initialised in order and this one is
        // taken from it. It is shared so that it can be waited on more than once.
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> paused{false};
    };
    auto pause = std::make_shared<Pause>();
    // The first store pauses in its queue follow-up, still under the authority.
    follower->on_call = [pause] {
        // exchange returns the old value: the first call gets false and pauses, and later calls
        // get true and pass straight through. The second submission is therefore not held up here.
        if (pause->paused.exchange(true)) return;
        // The wait is limited because a failed ASSERT leaves the test without releasing the pause.
        // The future from std::async then blocks in its destructor until this thread ends, which
        // would otherwise be never.
        pause->released.wait_for(5s);
    };
    auto first = std::async(std::launch::async, [this] { return submit(request("q-1", base)); });
    ASSERT_TRUE(eventually([&] { return pause->paused.load(); }));
    const auto parked_before = tovalo::testing::parked_now();
    // Goes through the child session, so the wait also shows that the authority covers the scope
    // and not just the one session's list.
    auto second = std::async(std::launch::async, [this] { return submit(request("q-2", child)); });
    // Parked on the authority the first holds, the second cannot reconcile yet.
    ASSERT_TRUE(tovalo::testing::parked_on_locks(parked_before));
    EXPECT_EQ(reconciler->calls.load(), 1);
    // Releases the first submission before either get(), which would otherwise sit out the hook's
    // time limit.
    pause->release.set_value();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(reconciler->calls.load(), 2);
}

} // namespace
} // namespace tovalo::chat::outbox::service::commands::submit::flow
