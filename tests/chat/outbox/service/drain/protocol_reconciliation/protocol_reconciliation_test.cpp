// Protocol reconciliation of sending entries on real outbox and ledger rows,
// with the agent's history scripted: committed operations leave the scope,
// an authorized replay is requeued after its acceptance is revoked, an entry
// that provably never reached the agent goes back to the queue, anything
// else is held for the user.
#include "chat/outbox/service/drain/protocol_reconciliation/protocol_reconciliation.hpp"

#include "chat/operation_ledger/repository.hpp"
#include "chat/outbox/model/runtime.hpp"
#include "chat/outbox/service/drain/scripted_history.hpp"
#include "chat/outbox/service/ledger/commit_authority.hpp"
#include "chat/outbox/service/ledger/ledger_outbox_fixture.hpp"
#include "db_utils/session_repository.hpp"

#include <fmt/format.h>

namespace tovalo::chat::outbox::service::drain::protocol_reconciliation {
namespace {

using model::records::WorkspaceChatOutboxAcceptance;
using model::records::WorkspaceChatOutboxHandoff;
using model::records::WorkspaceChatOutboxHandoffStage;
using model::records::WorkspaceChatOutboxSendMode;
using model::records::WorkspaceChatOutboxStatus;
using storage::persistence::cached_entries;
using storage::persistence::decode_stored_entries;
using testing::HistoryLookup;
using testing::ScriptedAgentHistory;
using History = agents::dispatch::send::ReconciledOutboxOperation;

// The error text that a held entry must carry, taken from the ledger's own constant so that the
// expectation follows it.
constexpr std::string_view kManualRecovery = ledger::kUnconfirmedDeliveryError;

// The outbox and the ledger are real tables here, and only the agent's answer is scripted. A test
// therefore sets up three sources, the entry, the ledger row and the history, and then checks
// which transition they lead to.
class ProtocolReconciliationTest : public testing::OutboxLedgerTest {
public:
    void SetUp() override {
        OutboxLedgerTest::SetUp();
        // Reconciliation finds the scripted history through shared state under this interface. The
        // fixture at the end of the file leaves this step out.
        app->manage<agents::dispatch::send::OutboxOperationReconciler>(history);
    }

    // A claimed entry of the base session with a hold reason and an error
    // left from earlier, so that the transitions show what they keep.
    Entry sending(std::string queue_id) const {
        auto e = entry(std::move(queue_id), base);
        e.status = WorkspaceChatOutboxStatus::Sending;
        e.error = "earlier error";
        e.hold_reason = "earlier reason";
        // A fixed past time tells the transitions apart: a requeue must leave exactly this value,
        // while a hold or a return must write a time no earlier than the start of the call.
        e.updated_at = 1700000000123;
        return e;
    }
    static Entry with_handoff(Entry e, WorkspaceChatOutboxHandoffStage phase, bool accepted) {
        e.handoff = WorkspaceChatOutboxHandoff{"run-1", "thread-1", "turn-1", "fingerprint", phase};
        // The thread hint expected in the lookup follows this acceptance, not the handoff: with it
        // the hint is thread-1, without it there is none, although the handoff names thread-1 as
        // well.
        if (accepted) e.accepted = WorkspaceChatOutboxAcceptance{"run-1", "thread-1", "turn-1", 7};
        // The send mode and the expected run are set so that a requeue has something to undo: it
        // must go back to Queue and forget run-1.
        e.send_mode = WorkspaceChatOutboxSendMode::InterruptRunning;
        e.expected_active_run_id = "run-1";
        return e;
    }
    // The ledger's acceptance of the operation by run-1/thread-1 and `turn_id`.
    void accept_in_ledger(const std::string& operation_id, const std::string& turn_id) {
        // The ledger status stays "sending" for an accepted operation too. What marks the
        // acceptance is the stored result with its run, thread and turn; a row put without a
        // payload is only a recorded attempt.
        auto result = send_result(contracts::ChatSendStatus::Sending, operation_id, 5, std::string("run-1"));
        result.thread_id = "thread-1";
        result.turn_id = turn_id;
        put(base, operation_id, "sending", payload(result));
    }
    // A missing row gives nullopt quietly, while a failed load also fails the test, so an
    // unreadable ledger cannot pass for an empty one.
    std::optional<contracts::ChatOperationLedgerEntry> ledger_entry(const std::string& operation_id) {
        auto loaded = operation_ledger::repository::load_operation_ledger_entry(*settings, base, operation_id);
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded ? std::move(*loaded) : std::nullopt;
    }

    // Gives nullopt both when the session has no cached list and when the list lacks the entry, so
    // a removal check holds even if the whole outbox is gone.
    std::optional<Entry> stored(const std::string& session, const std::string& queue_id) {
        const auto list = cached_entries(session);
        if (!list) return std::nullopt;
        for (const auto& e : *list) {
            if (e.queue_id == queue_id) return e;
        }
        return std::nullopt;
    }

    std::shared_ptr<ScriptedAgentHistory> history = std::make_shared<ScriptedAgentHistory>();
};

// The held form of `e`: what the hold writes, with the time it wrote.
Entry held(Entry e, std::optional<std::string> hold_reason, std::int64_t at) {
    e.status = WorkspaceChatOutboxStatus::Queued;
    // The entry is Queued again but does not drain by itself, so it stays visible and waits for
    // the user.
    e.auto_drain = false;
    e.error = std::string(kManualRecovery);
    // The reason is replaced even when the new one is empty: "earlier reason" must disappear if
    // the caller gave none.
    e.hold_reason = std::move(hold_reason);
    // The exact write time cannot be predicted, so callers pass in the stored one, and the table
    // test checks its lower bound separately.
    e.updated_at = at;
    return e;
}

// Each case scripts one answer, prepares the ledger and two outboxes, reconciles once and compares
// the whole stored entry. Nothing in the loop clears the ledger or the scripted answers, so a new
// case needs a queue id of its own; the operation id follows from it.
TEST_F(ProtocolReconciliationTest, OneSendingEntryByWhatTheHistorySays) {
    // Sending: an attempt is recorded that the agent never accepted.
    enum class Ledger { None, Sending, AcceptedSameTurn, AcceptedOtherTurn };
    // Returned: back in the queue as it was claimed, to be sent by the drain.
    enum class Expect { Removed, Held, Requeued, Returned };
    using Origin = SendingEntryOrigin;
    struct Case {
        const char* name;
        Entry entry;
        // Three outcomes are possible: a committed result, a successful lookup that found nothing,
        // and a failed lookup.
        History answer;
        std::optional<std::string> caller_reason;
        Ledger ledger;
        Expect expect;
        // Not always the caller's reason: when a replay is authorized without an acceptance, the
        // caller passes "Waiting for the run." and the held entry must still have no reason.
        std::optional<std::string> held_reason;  // Held only
        // The thread the lookup must be given: the entry's own thread_id, or the one from its
        // acceptance, or none.
        std::optional<std::string> thread_hint;
        // True when the ledger's acceptance must be withdrawn. Otherwise the ledger row has to
        // stay exactly as it was.
        bool revoked = false;
        // The origin decides between Held and Returned when the other facts are equal. With an
        // absent operation and a recorded attempt, q-plain is held after an ambiguous answer,
        // while q-abandoned goes back to the queue.
        Origin origin = Origin::AmbiguousAnswer;
    };
    // A value that holds an empty optional: the history was read and does not know the operation.
    // This is not the failed answer, which also logs a warning.
    const auto absent = History(std::optional<contracts::ChatSendResult>{});
    auto threaded = sending("q-threaded");
    threaded.thread_id = "thread-own";
    auto rollback = sending("q-rollback");
    // A rollback due before the send rules out the automatic return, even for an abandoned entry
    // with nothing recorded. The steer entry below is held under the same conditions.
    rollback.rollback_before_send = true;
    auto steer = sending("q-steer");
    steer.send_mode = WorkspaceChatOutboxSendMode::SteerRunning;
    steer.expected_active_run_id = "run-1";
    // The failed lookups show what counts as proof. With an attempt in the ledger an unreadable
    // history leaves the delivery open, so q-abandoned-unreadable is held; with no ledger row
    // q-unrecorded-unreadable is returned even though the history could not be read.
    const std::vector<Case> cases = {
        {"committed", sending("q-committed"), ScriptedAgentHistory::committed("op-q-committed"), std::nullopt,
         Ledger::None, Expect::Removed, std::nullopt, std::nullopt},
        {"absent, an attempt recorded", sending("q-plain"), absent, std::nullopt, Ledger::Sending, Expect::Held,
         std::nullopt, std::nullopt},
        {"absent, an attempt recorded, the caller's reason", threaded, absent, "Waiting for the run.", Ledger::Sending,
         Expect::Held, "Waiting for the run.", "thread-own"},
        {"absent, an attempt recorded, nobody owns it", sending("q-abandoned"), absent, std::nullopt, Ledger::Sending,
         Expect::Returned, std::nullopt, std::nullopt, false, Origin::Abandoned},
        {"the lookup failed, an attempt recorded, nobody owns it", sending("q-abandoned-unreadable"),
         ScriptedAgentHistory::failed("history unreadable"), std::nullopt, Ledger::Sending, Expect::Held, std::nullopt,
         std::nullopt, false, Origin::Abandoned},
        {"absent, accepted in the ledger, nobody owns it", sending("q-accepted"), absent, std::nullopt,
         Ledger::AcceptedSameTurn, Expect::Held, std::nullopt, std::nullopt, false, Origin::Abandoned},
        {"absent, nothing recorded, nobody owns it", sending("q-unrecorded"), absent, "Waiting for the run.",
         Ledger::None, Expect::Returned, std::nullopt, std::nullopt, false, Origin::Abandoned},
        {"absent, nothing recorded, after an ambiguous answer", sending("q-unrecorded-answered"), absent,
         "Waiting for the run.", Ledger::None, Expect::Held, "Waiting for the run.", std::nullopt},
        {"the lookup failed, nothing recorded", sending("q-unrecorded-unreadable"),
         ScriptedAgentHistory::failed("history unreadable"), std::nullopt, Ledger::None, Expect::Returned,
         std::nullopt, std::nullopt, false, Origin::Abandoned},
        {"absent, nothing recorded, a rollback first", rollback, absent, std::nullopt, Ledger::None, Expect::Held,
         std::nullopt, std::nullopt, false, Origin::Abandoned},
        {"absent, nothing recorded, a steer", steer, absent, std::nullopt, Ledger::None, Expect::Held, std::nullopt,
         std::nullopt, false, Origin::Abandoned},
        {"absent, replay authorized with an acceptance",
         with_handoff(sending("q-replay"), WorkspaceChatOutboxHandoffStage::ReplayAuthorized, true), absent,
         "Waiting for the run.", Ledger::AcceptedSameTurn, Expect::Requeued, std::nullopt, "thread-1", true},
        {"absent, replay authorized, the ledger accepted another turn",
         with_handoff(sending("q-other-turn"), WorkspaceChatOutboxHandoffStage::ReplayAuthorized, true), absent,
         std::nullopt, Ledger::AcceptedOtherTurn, Expect::Requeued, std::nullopt, "thread-1", false},
        {"absent, replay authorized without an acceptance",
         with_handoff(sending("q-unaccepted"), WorkspaceChatOutboxHandoffStage::ReplayAuthorized, false), absent,
         "Waiting for the run.", Ledger::AcceptedSameTurn, Expect::Held, std::nullopt, std::nullopt, false},
        {"absent, handoff only requested",
         with_handoff(sending("q-requested"), WorkspaceChatOutboxHandoffStage::Requested, true), absent,
         std::nullopt, Ledger::AcceptedSameTurn, Expect::Held, std::nullopt, "thread-1", false},
        {"the lookup failed", sending("q-unreadable"), ScriptedAgentHistory::failed("history unreadable"),
         "Waiting for the run.", Ledger::Sending, Expect::Held, "Waiting for the run.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& op = c.entry.operation_id;
        history->answers[op] = c.answer;
        if (c.ledger == Ledger::Sending) put(base, op, "sending");
        // turn-1 is the turn that with_handoff puts in the entry's acceptance, and turn-2 below is
        // not. The replay is requeued in both cases, but only the matching acceptance is revoked.
        if (c.ledger == Ledger::AcceptedSameTurn) accept_in_ledger(op, "turn-1");
        if (c.ledger == Ledger::AcceptedOtherTurn) accept_in_ledger(op, "turn-2");
        // Taken after the ledger setup and before the call. For Ledger::None it is empty, so the
        // later comparison also proves that the call adds no row.
        const auto ledger_before = ledger_entry(op);
        auto neighbour = entry("q-neighbour", base);
        // The committed operation also sits in the child's outbox.
        ASSERT_TRUE(write(base, {c.entry, neighbour}));
        ASSERT_TRUE(write(child, {c.entry, entry("q-child", child)}));
        // The history keeps its lookups across cases, so the check below counts from here.
        const auto lookups_before = history->lookups().size();
        // Capture starts after the setup, so the log checked at the end belongs to the
        // reconciliation.
        platform::log::capture_start();

        const auto before = model::runtime::now_epoch_ms();
        const auto answer =
            await(reconcile_one_sending_entry_from_protocol(app, base, c.entry, c.caller_reason, c.origin));
        ASSERT_TRUE(answer) << answer.error().to_string();

        const auto lookups = history->lookups();
        // One lookup per call, also where the ledger has no row and where the entry ends up held
        // whatever the history says.
        ASSERT_EQ(lookups.size(), lookups_before + 1);
        EXPECT_EQ(lookups.back(), (HistoryLookup{base, op, c.thread_hint}));
        EXPECT_EQ(stored(base, "q-neighbour"), neighbour);
        const auto now = stored(base, c.entry.queue_id);
        switch (c.expect) {
        case Expect::Removed:
            // Only a committed operation gives the caller a result. The other transitions answer
            // with an empty optional, which is success and not an error.
            ASSERT_TRUE(*answer);
            EXPECT_EQ((*answer)->operation_id, op);
            EXPECT_FALSE(now);
            EXPECT_FALSE(stored(child, c.entry.queue_id));
            // The commit removes the operation's entry from the child's outbox but leaves the
            // child's own entry in place.
            EXPECT_TRUE(stored(child, "q-child"));
            break;
        case Expect::Held:
            EXPECT_FALSE(*answer);
            ASSERT_TRUE(now);
            EXPECT_GE(now->updated_at, before);
            EXPECT_EQ(*now, held(c.entry, c.held_reason, now->updated_at));
            break;
        case Expect::Requeued: {
            EXPECT_FALSE(*answer);
            ASSERT_TRUE(now);
            // A requeue keeps the handoff with its run, thread, turn and fingerprint and moves
            // only its phase, from ReplayAuthorized to Dedicated. The acceptance, the expected run
            // and the hold reason go, while the old error and time stay.
            auto requeued = c.entry;
            requeued.status = WorkspaceChatOutboxStatus::Queued;
            requeued.send_mode = WorkspaceChatOutboxSendMode::Queue;
            requeued.auto_drain = true;
            requeued.handoff->phase = WorkspaceChatOutboxHandoffStage::Dedicated;
            requeued.accepted.reset();
            requeued.expected_active_run_id.reset();
            requeued.hold_reason.reset();
            EXPECT_EQ(*now, requeued);
            EXPECT_EQ(now->error, "earlier error");
            EXPECT_EQ(now->updated_at, 1700000000123);
            break;
        }
        case Expect::Returned: {
            EXPECT_FALSE(*answer);
            ASSERT_TRUE(now);
            EXPECT_GE(now->updated_at, before);
            // A return is nearly the reverse of a requeue: the error is cleared and the time is
            // new, but the earlier hold reason and the send mode stay. The caller's reason is not
            // used, as q-unrecorded shows.
            auto returned = c.entry;
            returned.status = WorkspaceChatOutboxStatus::Queued;
            returned.auto_drain = true;
            returned.error.reset();
            returned.updated_at = now->updated_at;
            EXPECT_EQ(*now, returned);
            EXPECT_EQ(now->hold_reason, "earlier reason");
            break;
        }
        }
        // Only a commit reaches into the other outbox. After a hold, a requeue or a return, the
        // child's copy must still be the claimed entry.
        if (c.expect != Expect::Removed) EXPECT_EQ(stored(child, c.entry.queue_id), c.entry);
        const auto ledger_after = ledger_entry(op);
        if (c.revoked) {
            ASSERT_TRUE(ledger_after);
            // Revoking keeps the row and clears only its result, which leaves the same picture as
            // an attempt that the agent never accepted.
            EXPECT_EQ(ledger_after->status, "sending");
            EXPECT_FALSE(ledger_after->result);
        } else {
            EXPECT_EQ(ledger_after, ledger_before);
        }
        const auto log = platform::log::capture_take();
        // Checked both ways: a failed lookup must leave the warning, and a lookup that merely
        // finds nothing must not.
        EXPECT_EQ(log.find("Could not reconcile") != std::string::npos, !c.answer.has_value()) << log;
        if (!c.answer) {
            EXPECT_NE(log.find(fmt::format(
                          "WARN app::chat::outbox::service::drain::protocol_reconciliation: Could not reconcile "
                          "ambiguous chat outbox operation '{}' for session '{}': history unreadable",
                          op, base)),
                      std::string::npos)
                << log;
        }
    }
}

// With nothing in Sending, the walk hands the list back as it came, without a lookup, a write or
// an event.
TEST_F(ProtocolReconciliationTest, AWalkOverOnlyQueuedEntriesLooksNothingUp) {
    const auto written = write(base, {entry("q-1", base), entry("q-2", base)});
    ASSERT_TRUE(written);
    app->clear();
    const auto result = await(reconcile_sending_entries_from_protocol(app, base, *written));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_FALSE(result->committed);
    EXPECT_EQ(result->entries, *written);
    EXPECT_TRUE(history->lookups().empty());
    EXPECT_TRUE(outbox_events().empty());
}

TEST_F(ProtocolReconciliationTest, AWalkReconcilesEverySendingEntryAndFlagsACommit) {
    history->answers["op-q-found"] = ScriptedAgentHistory::committed("op-q-found");
    // The recorded attempt is part of the case: an absent operation with such a row is returned
    // when abandoned but held after an ambiguous answer. The walk takes no origin, and its result
    // below is the abandoned one.
    put(base, "op-q-absent", "sending");
    const auto written = write(base, {entry("q-queued", base), sending("q-found"), sending("q-absent")});
    ASSERT_TRUE(written);
    const auto result = await(reconcile_sending_entries_from_protocol(app, base, *written));
    ASSERT_TRUE(result) << result.error().to_string();
    // One commit among the entries is enough to set the flag. The committed entry itself is
    // missing from the list, so three entries become two.
    EXPECT_TRUE(result->committed);
    ASSERT_EQ(result->entries.size(), 2u);
    EXPECT_EQ(result->entries[0], entry("q-queued", base));
    // Left "sending" by nobody, with a recorded attempt the history lacks: it
    // never arrived and goes back to the queue.
    EXPECT_EQ(result->entries[1].queue_id, "q-absent");
    EXPECT_EQ(result->entries[1].status, WorkspaceChatOutboxStatus::Queued);
    EXPECT_TRUE(result->entries[1].auto_drain);
    EXPECT_EQ(result->entries[1].error, std::nullopt);
    EXPECT_EQ(result->entries[1].hold_reason, "earlier reason");
    // The returned list must match the cache after the walk's writes, so a caller can go on with
    // it without reading again.
    EXPECT_EQ(cached_entries(base), result->entries);
    // Two lookups for three entries: the queued one is not asked about.
    EXPECT_EQ(history->lookups().size(), 2u);
}

TEST_F(ProtocolReconciliationTest, AFailedRevocationIsAnInternalErrorAndEndsTheWalk) {
    auto replay = with_handoff(sending("q-replay"), WorkspaceChatOutboxHandoffStage::ReplayAuthorized, true);
    // The entry's acceptance makes the walk try to revoke the one in the ledger, and this payload
    // cannot be read as a result, so the revocation fails before the requeue.
    put(base, replay.operation_id, "sending", std::string("not a payload"));
    // A second sending entry shows where the walk stops: if the error were passed over, q-later
    // would appear among the lookups.
    const auto written = write(base, {replay, sending("q-later")});
    ASSERT_TRUE(written);
    const auto result = await(reconcile_sending_entries_from_protocol(app, base, *written));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "INTERNAL_ERROR");
    EXPECT_TRUE(result.error().to_string().starts_with("Internal error: ")) << result.error().to_string();
    // Nothing moved, and the entry after it was not looked up.
    EXPECT_EQ(cached_entries(base), *written);
    EXPECT_EQ(history->lookups(), (std::vector<HistoryLookup>{{base, replay.operation_id, "thread-1"}}));
}

// Built outside the test body's lambdas: the edit the history makes while it
// is being asked.
storage::persistence::EntriesChange edit_text(std::string queue_id) {
    // The change runs later, when the history is asked, so it owns its copy of the queue id.
    return [queue_id = std::move(queue_id)](Entries entries) {
        for (auto& e : entries) {
            if (e.queue_id == queue_id) e.user_text = "Edited meanwhile";
        }
        return entries;
    };
}

TEST_F(ProtocolReconciliationTest, AnEntryEditedDuringTheLookupKeepsTheEdit) {
    for (const auto replay : {false, true}) {
        SCOPED_TRACE(replay ? "replay" : "hold");
        auto e = sending(replay ? "q-replay" : "q-hold");
        if (replay) {
            e = with_handoff(std::move(e), WorkspaceChatOutboxHandoffStage::ReplayAuthorized, true);
            // The replay needs a matching acceptance in the ledger, so that it gets past the
            // revocation and as far as the outbox write.
            accept_in_ledger(e.operation_id, "turn-1");
        }
        ASSERT_TRUE(write(base, {e}));
        // The edit lands after the call has received its copy of the entry and before the history
        // answers, so the stored entry no longer equals that copy.
        history->edit_before_answer = testing::LookupEdit{base, edit_text(e.queue_id)};
        const auto result = await(reconcile_one_sending_entry_from_protocol(app, base, e, std::nullopt));
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_FALSE(*result);
        // Apart from the new text this is the claimed entry, still Sending with its earlier error
        // and reason. Neither the hold nor the requeue may be applied to an entry that changed
        // meanwhile, and the call still succeeds.
        auto edited = e;
        edited.user_text = "Edited meanwhile";
        EXPECT_EQ(stored(base, e.queue_id), edited);
    }
}

// No history lookup registered: the agent dispatch's placeholder answers.
// The base session is a Codex session that was never linked to a thread.
class ProtocolReconciliationWithoutHistoryTest : public testing::OutboxLedgerTest {
protected:
    void SetUp() override {
        OutboxLedgerTest::SetUp();
        // Only the session repository is registered, so that the base session can be read; the
        // history is left out on purpose.
        app->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
    }
};

// The missing thread id makes the lookup fail, and no attempt is in the ledger. The table above
// returns such an entry when it is abandoned; this call names no origin, and the entry is held
// without a reason.
TEST_F(ProtocolReconciliationWithoutHistoryTest, TheEntryIsHeldForTheUser) {
    auto e = entry("q-1", base);
    e.status = WorkspaceChatOutboxStatus::Sending;
    ASSERT_TRUE(write(base, {e}));
    const auto result = await(reconcile_one_sending_entry_from_protocol(app, base, e, std::nullopt));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_FALSE(*result);
    const auto now = cached_entries(base);
    ASSERT_TRUE(now);
    ASSERT_EQ(now->size(), 1u);
    EXPECT_EQ(now->front(), held(e, std::nullopt, now->front().updated_at));
    EXPECT_NE(platform::log::capture_peek().find(fmt::format(
                  "Could not reconcile ambiguous chat outbox operation 'op-q-1' for session '{}': Outbox recovery "
                  "requires linked Codex thread id",
                  base)),
              std::string::npos);
}

} // namespace
} // namespace tovalo::chat::outbox::service::drain::protocol_reconciliation
