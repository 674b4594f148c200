// The settlement of a Codex send once its turn ended, over a real database:
// the answer checked against the ledger's commit authority, the chat run and
// its run event, the steering operations, the drain wake and the settled-run
// reconciliation.
#include "agents/codex/turns/send/finish/outcomes.hpp"

#include "agents/codex/turns/send/finish/outcomes_fixture.hpp"
#include "agents/codex/turns/send/finish/steer_settlement.hpp"
#include "db_utils/live_timeline_overlay_repository/repository.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::turns::send::finish::outcomes {
namespace {

using namespace ::tovalo::agents::codex::turns::send::finish::outcomes::testing_support;
using chat::contracts::ChatSendStatus;
using app_server::types::terminal_failures::CodexAppServerTurnFailure;
using app_server::types::terminal_failures::CodexAppServerTurnFailureKind;
using app_server::types::terminal_failures::CodexAppServerTurnTerminalStatus;
namespace registry = chat::runs::registry;

using Read = Outcome<std::optional<ChatOperationLedgerEntry>>;

// Only status, result and time are set; the other fields keep their defaults. The default time 9
// is part of an expectation: a sent entry without a result must come back with completed_at 9, so
// a new default needs that case changed too.
ChatOperationLedgerEntry entry_of(std::string status, std::optional<ChatSendResult> result, std::int64_t at = 9) {
    ChatOperationLedgerEntry e;
    e.status = std::move(status);
    e.result = std::move(result);
    e.updated_at = at;
    return e;
}

// The status name is what the tests vary: "interrupted" leads to a cancellation and "failed" to a
// failure, while kind and error info stay the same. Where "failed" ends differently, the test has
// prepared the cause beforehand, such as an abort mark, a sent ledger entry or a hidden ledger.
CodexAppServerTurnFailure failure_with(std::string status, std::string message = "the turn broke") {
    CodexAppServerTurnFailure f;
    f.message = std::move(message);
    f.codex_error_info = "usageLimitExceeded";
    f.terminal_status = CodexAppServerTurnTerminalStatus::from_status_name(status);
    f.kind = CodexAppServerTurnFailureKind::Terminal;
    return f;
}

// Checks the decision alone, with the two ledger reads handed in as values, so read errors and
// disagreements between them need no database.
TEST(CodexCommitAuthority, CommitEntriesDecideTheAuthority) {
    // The two results carry different times, accepted_at 4 and completed_at 77, so an answer taken
    // from the wrong entry compares unequal.
    auto stored = result_of(ChatSendStatus::Sending, "op");
    stored.accepted_at = 4;
    auto sent = result_of(ChatSendStatus::Sent, "op");
    sent.completed_at = 77;
    // What must be built when a sent entry holds no result: the operation id passed in and
    // completed_at taken from the entry's updated_at, here 9.
    auto sent_without_result = result_of(ChatSendStatus::Sent, "op");
    sent_without_result.completed_at = 9;
    struct Case {
        const char* name;
        Read durable;
        // Two kinds of absence are kept apart: an outer nullopt means no effective read is
        // supplied, Read{nullopt} means a read that found no entry. The durable sent rows pass the
        // outer nullopt, so they must be decided by the durable entry alone.
        std::optional<Read> effective;
        CommitAuthority expected;
    };
    // The rows follow the precedence: a durable error, a durable sent, then the effective read,
    // then whatever result is stored. A sent seen only in memory is an error and not an answer,
    // even when it carries a full result, because the durable row still says "sending" or is
    // absent.
    const std::vector<Case> cases = {
        {"a durable read error is the answer", std::unexpected(std::string("disk")), Read{std::nullopt},
         std::unexpected(std::string("disk"))},
        {"a durable sent entry gives its stored result", entry_of("sent", sent), std::nullopt, sent},
        {"a durable sent entry without a result is completed at its time", entry_of("sent", std::nullopt),
         std::nullopt, sent_without_result},
        {"sent only in memory is refused", entry_of("sending", stored), Read{entry_of("sent", sent)},
         std::unexpected(fmt::format(fmt::runtime(kObservedCommittedWithoutDurableRecord), "op"))},
        {"nothing durable, sent in memory, is refused", Read{std::nullopt}, Read{entry_of("sent", std::nullopt)},
         std::unexpected(fmt::format(fmt::runtime(kObservedCommittedWithoutDurableRecord), "op"))},
        {"an effective read error is the answer", Read{std::nullopt}, Read{std::unexpected(std::string("memory"))},
         std::unexpected(std::string("memory"))},
        {"otherwise the durable stored result", entry_of("sending", stored), Read{entry_of("sending", stored)}, stored},
        {"or none", Read{std::nullopt}, Read{std::nullopt}, std::optional<ChatSendResult>{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(operation_result_from_commit_entries("op", c.durable, c.effective), c.expected) << c.name;
    }
    // The status of the entry decides, not the one inside its result: this canceled entry holds a
    // result marked Sent and still gives nothing.
    EXPECT_EQ(sent_result_from_ledger_entry("op", entry_of("canceled", sent)), std::nullopt);
    EXPECT_EQ(sent_result_from_ledger_entry("op", std::nullopt), std::nullopt);
}

// Steers are completed in the order of their first acceptance, without sorting. From b, op, a, b,
// a with primary op, b is kept, op is dropped as the primary, a is kept and both repeats are
// dropped, leaving b, a.
TEST(CodexSteerCompletion, IdsNeedingCompletionSkipThePrimaryAndRepeats) {
    struct Case {
        std::optional<std::string> primary;
        std::vector<std::string> accepted;
        std::vector<std::string> expected;
    };
    // In the last row there is no primary, so "op" counts as an ordinary steer and only its repeat
    // is dropped.
    const std::vector<Case> cases = {
        {"op", {}, {}},
        {"op", {"b", "op", "a", "b", "a"}, {"b", "a"}},
        {std::nullopt, {"op", "op", "c"}, {"op", "c"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accepted_steer_operation_ids_needing_completion(c.primary, c.accepted), c.expected);
    }
    // The accepted list s1, op, s1 shrinks to s1 alone. Its result takes run id and time 50 from
    // the arguments and the thread and turn from the turn result; comparing whole results also
    // catches a field that is set without being expected.
    const auto outcomes = successful_steer_outcomes("op", "run-1", 50, {"thread-1", "turn-1", {"s1", "op", "s1"}});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].first, "s1");
    ChatSendResult expected = result_of(ChatSendStatus::Sent, "s1");
    expected.run_id = "run-1";
    expected.thread_id = "thread-1";
    expected.turn_id = "turn-1";
    expected.completed_at = 50;
    EXPECT_EQ(outcomes[0].second, expected);
}

// Adds nothing to the shared fixture and only gives these database tests their own suite name.
class CodexSendOutcomes : public OutcomesTest {};

// Runs the same decision through real ledger reads. A missing operation id and an unknown one are
// both a successful empty answer, which callers must be able to tell from the failed read at the
// end.
TEST_F(CodexSendOutcomes, CommitAuthorityOverTheLedger) {
    EXPECT_EQ(await(operation_result_before_abort(settings, base, std::nullopt)), CommitAuthority{std::nullopt});
    EXPECT_EQ(await(operation_result_before_abort(settings, base, "op-none")), CommitAuthority{std::nullopt});

    // A durable "sent" is used as it is.
    auto sent = result_of(ChatSendStatus::Sent, "op-sent");
    sent.completed_at = 42;
    sent.turn_id = "turn-0";
    put_entry("op-sent", "sent", sent);
    EXPECT_EQ(await(operation_result_before_abort(settings, base, "op-sent")), CommitAuthority{sent});

    // A "sent" of another session of the scope wins over this session's row.
    auto scoped = result_of(ChatSendStatus::Sent, "op-scoped");
    scoped.completed_at = 7;
    // The row belongs to the child session, so it is written through the repository with that
    // session named. The base session then gets its own "sending" row for the same operation, and
    // the child's result must still be the answer.
    ASSERT_TRUE(chat::operation_ledger::repository::persist_operation_ledger_entry(
        *settings, child, "op-scoped", entry_of("sent", scoped, 7)));
    put_entry("op-scoped", "sending", result_of(ChatSendStatus::Sending, "op-scoped"));
    EXPECT_EQ(await(operation_result_before_abort(settings, base, "op-scoped")), CommitAuthority{scoped});

    hide_ledger();
    // This operation was answered as sent a moment ago. With the ledger hidden the answer must be
    // an error: treating a failed read as "nothing committed" would allow a delivered message to
    // be canceled.
    EXPECT_FALSE(await(operation_result_before_abort(settings, base, "op-sent")));
    restore_ledger();
}

// Follows a successful turn through its effects: the stored answer, the steer results, the events,
// the release of the run, the drain wake and the reconciliation.
TEST_F(CodexSendOutcomes, SuccessAnswersTheStoredSentResultAndCompletesEverySteerOnce) {
    auto stored = result_of(ChatSendStatus::Sent, "op-1");
    stored.completed_at = 11;
    // A run id other than that of the settled run shows that the answer is the stored result and
    // not one rebuilt from this turn.
    stored.run_id = "earlier-run";
    put_entry("op-1", "sent", stored);
    ASSERT_TRUE(write(base, {entry("q-s1", base), entry("q-s2", base)}));

    auto turn = turn_result();
    // Four accepted ids stand for two steers: the primary is among them and op-q-s1 comes twice.
    // Counting either again would give more than the three events expected below.
    const auto answer = await(finish_successful_codex_app_server_send(
        settlement("op-1", {"op-q-s1", "op-1", "op-q-s2", "op-q-s1"}), turn));
    EXPECT_EQ(answer, stored);

    for (const std::string op : {"op-q-s1", "op-q-s2"}) {
        const auto steered = ledger(op);
        ASSERT_TRUE(steered) << op;
        EXPECT_EQ(steered->status, "sent") << op;
        ASSERT_TRUE(steered->result);
        EXPECT_EQ(steered->result->turn_id, "turn-1");
        EXPECT_EQ(steered->result->thread_id, "thread-1");
        EXPECT_EQ(steered->result->run_id, run_id);
        // A steer's result is built from the finished turn, so it has the turn's ids and this
        // run's id but no acceptance time.
        EXPECT_FALSE(steered->result->accepted_at);
    }
    // The primary's stored result must survive unchanged, "earlier-run" included, although the
    // turn settled under another run.
    EXPECT_EQ(ledger("op-1")->result, stored);

    const auto events = stream_events();
    ASSERT_EQ(events.size(), 3u);
    // The primary is announced first, then the steers in accepted order. Each event names the
    // settling run, also for op-1, whose stored result names "earlier-run".
    const std::vector<std::string> operations = {"op-1", "op-q-s1", "op-q-s2"};
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["event"], "completed");
        EXPECT_EQ(events[i]["operationId"], operations[i]);
        EXPECT_EQ(events[i]["turnId"], "turn-1");
        EXPECT_EQ(events[i]["runId"], run_id);
    }
    // After the events the run is no longer active, so the session can take another, and the
    // reconciliation is requested once with the settlement's thread.
    EXPECT_EQ(registry::active_chat_run_id(base), std::nullopt);
    EXPECT_TRUE(drain_woken());
    EXPECT_EQ(reconciler->recorded(), (std::vector<ReconciliationCall>{{base, "thread-1", run_id}}));
    // No steer was requeued with a hold. The woken drain may already have
    // removed both entries (the ledger holds their operations as sent), and
    // with them the outbox row.
    const auto outbox = row(base).value_or("");
    EXPECT_EQ(outbox.find("The active run stopped"), std::string::npos) << outbox;
    // The cleanup marker must be in the database once the run has settled. The read can fail by
    // itself, so its success is asserted before its value is used.
    auto pending = db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository(pool_)
                       .has_pending_settled_run_reconciliation(base, run_id);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(*pending);
}

// A "sending" entry is no commit: the answer is built from the turn, with a completion time and no
// acceptance time, and the ledger row moves to "sent".
TEST_F(CodexSendOutcomes, SuccessWithoutACommittedSentAnswersFresh) {
    put_entry("op-1", "sending", result_of(ChatSendStatus::Sending, "op-1"));
    const auto answer = await(finish_successful_codex_app_server_send(settlement("op-1"), turn_result()));
    EXPECT_EQ(answer.status, ChatSendStatus::Sent);
    EXPECT_EQ(answer.operation_id, "op-1");
    EXPECT_EQ(answer.run_id, run_id);
    EXPECT_EQ(answer.turn_id, "turn-1");
    EXPECT_TRUE(answer.completed_at);
    EXPECT_FALSE(answer.accepted_at);
    EXPECT_EQ(ledger("op-1")->status, "sent");
}

// The ledger is hidden so that an attempt to read it would fail and leave a warning. The warning's
// absence is the evidence that a settlement without ledger backing skips the read.
TEST_F(CodexSendOutcomes, AGoalRunAnswersFreshWithoutReadingTheLedger) {
    hide_ledger();
    auto s = settlement(std::nullopt);
    s.ledger_backed = false;
    const auto answer = await(finish_successful_codex_app_server_send(s, turn_result()));
    restore_ledger();
    EXPECT_EQ(answer.status, ChatSendStatus::Sent);
    EXPECT_EQ(answer.operation_id, std::nullopt);
    EXPECT_EQ(answer.thread_id, "thread-1");
    const auto log = platform::log::capture_peek();
    // This is a fragment of the very warning that the next test requires, so a reworded message
    // must be changed in both places or this check passes without proving anything.
    EXPECT_EQ(log.find("prior durable operation state could not be read"), std::string::npos) << log;
    ASSERT_EQ(stream_events().size(), 1u);
    EXPECT_EQ(stream_events()[0]["operationId"], nullptr);
}

// An unreadable ledger does not hold back a turn that succeeded: the answer is Sent and the
// problem is only logged. A failed or interrupted turn in the same situation is held as Sending
// instead.
TEST_F(CodexSendOutcomes, AnUnreadableAuthorityStillCompletesASuccessfulTurn) {
    hide_ledger();
    const auto answer = await(finish_successful_codex_app_server_send(settlement("op-1"), turn_result()));
    restore_ledger();
    EXPECT_EQ(answer.status, ChatSendStatus::Sent);
    EXPECT_EQ(answer.turn_id, "turn-1");
    const auto log = platform::log::capture_peek();
    EXPECT_NE(log.find("Completing successful Codex outbox operation for session '" + base +
                       "' even though prior durable operation state could not be read: "),
              std::string::npos)
        << log;
}

// Turn-2 is active under the same run while turn-1 is being settled. Closing the run now would cut
// off the later turn, so only the results are stored and the drain is woken; the completed event,
// the release of the run and the reconciliation do not happen.
TEST_F(CodexSendOutcomes, AFurtherTurnKeepsTheRunButResultsPersistAndTheDrainStarts) {
    lifecycle::active_turns::ActiveCodexAppServerTurn kept;
    kept.run_id = run_id;
    kept.thread_id = "thread-1";
    kept.turn_id = "turn-2";
    // Must be registered before the settlement starts, since the settlement decides from the
    // active turn whether the run is still in use.
    turns->set(base, kept);
    const auto answer = await(finish_successful_codex_app_server_send(settlement("op-1", {"op-s"}), turn_result()));
    turns->set(base, std::nullopt);

    EXPECT_EQ(answer.status, ChatSendStatus::Sent);
    EXPECT_EQ(ledger("op-1")->status, "sent");
    // The steer has no outbox entry in this test; its ledger result is written all the same.
    EXPECT_EQ(ledger("op-s")->status, "sent");
    EXPECT_TRUE(stream_events().empty());
    EXPECT_EQ(registry::active_chat_run_id(base), run_id);
    EXPECT_FALSE(registry::chat_run_is_finalizing(base, run_id));
    EXPECT_TRUE(drain_woken());
    EXPECT_TRUE(reconciler->recorded().empty());
}

// Without its table the marker cannot be written, so the finalization must give up and also take
// back its claim on the run. If the finalizing state stayed behind, the run would be neither open
// nor settled.
TEST_F(CodexSendOutcomes, AnUnrecordableCleanupMarkerCancelsTheFinalization) {
    exec("DROP TABLE chat_pending_terminal_overlay_cleanups");
    auto overlays = std::make_shared<db_utils::live_timeline_overlay_repository::LiveTimelineOverlayRepository>(pool_);
    EXPECT_FALSE(await(begin_settled_run_finalization(overlays, base, run_id)));
    EXPECT_EQ(registry::active_chat_run_id(base), run_id);
    EXPECT_FALSE(registry::chat_run_is_finalizing(base, run_id));
    const auto log = platform::log::capture_peek();
    EXPECT_NE(log.find("Could not persist settled-run overlay cleanup authority: source=send-finish error="),
              std::string::npos)
        << log;
    // A run that cannot be finalized is not touched at all.
    EXPECT_FALSE(await(begin_settled_run_finalization(overlays, base, "another-run")));
}

// The operation was accepted on thread-0 and turn-0 while the settlement speaks of thread-1. The
// canceled result keeps the accepted ids and accepted_at 5 and gains only a completion time.
TEST_F(CodexSendOutcomes, AnInterruptedTurnSettlesAsCanceledKeepingTheAcceptedTurn) {
    auto accepted = result_of(ChatSendStatus::Sending, "op-1");
    accepted.accepted_at = 5;
    accepted.thread_id = "thread-0";
    accepted.turn_id = "turn-0";
    put_entry("op-1", "sending", accepted);

    const auto answer = await(finish_failed_codex_app_server_send(settlement("op-1"), failure_with("interrupted")));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, ChatSendStatus::Canceled);
    EXPECT_EQ(answer->thread_id, "thread-0");
    EXPECT_EQ(answer->turn_id, "turn-0");
    EXPECT_EQ(answer->accepted_at, 5);
    EXPECT_TRUE(answer->completed_at);
    EXPECT_EQ(ledger("op-1")->status, "canceled");
    // Caller and ledger must hold the same result, down to its completion time; the event's
    // timestamp is checked against that time as well.
    EXPECT_EQ(ledger("op-1")->result, *answer);

    const auto events = stream_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "aborted");
    EXPECT_EQ(events[0]["operationId"], "op-1");
    EXPECT_EQ(events[0]["timestamp"], *answer->completed_at);
    // The reconciliation goes to the settlement's thread-1, not to the accepted thread-0 that the
    // answer reports.
    EXPECT_EQ(reconciler->recorded(), (std::vector<ReconciliationCall>{{base, "thread-1", run_id}}));
    EXPECT_TRUE(drain_woken());
}

// The abort mark turns a plain "failed" status into a cancellation. No ledger row exists, so the
// thread comes from the settlement, and turn and acceptance time stay empty.
TEST_F(CodexSendOutcomes, AnUnacceptedAbortedSendIsCanceledWithTheSettlementThread) {
    registry::record_aborted_chat_run(run_id);
    const auto answer = await(finish_failed_codex_app_server_send(settlement("op-1"), failure_with("failed")));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, ChatSendStatus::Canceled);
    EXPECT_EQ(answer->thread_id, "thread-1");
    EXPECT_EQ(answer->turn_id, std::nullopt);
    EXPECT_EQ(answer->accepted_at, std::nullopt);
    // Settling consumes the abort mark.
    EXPECT_FALSE(registry::is_aborted_run(run_id));
    EXPECT_EQ(ledger("op-1")->status, "canceled");
}

// A commit outranks the abort: once the ledger says sent, the message has reached the agent and
// cannot be reported as canceled.
TEST_F(CodexSendOutcomes, AUserAbortOfADeliveredMessageAnswersSentWithoutWriting) {
    auto sent = result_of(ChatSendStatus::Sent, "op-1");
    sent.completed_at = 3;
    put_entry("op-1", "sent", sent, 3);
    const auto before = MUST(settings->load_operation_ledger_row(base, "op-1"));
    registry::record_aborted_chat_run(run_id);
    const auto answer = await(finish_failed_codex_app_server_send(settlement("op-1"), failure_with("failed")));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, sent);
    // The stored row itself is compared with its earlier state, since an equal answer alone would
    // not reveal that the row had been written again.
    EXPECT_EQ(MUST(settings->load_operation_ledger_row(base, "op-1")), before);
}

// When the ledger cannot be read it is unknown whether the message was delivered, so neither
// Canceled nor Sent may be claimed. The answer is a Sending result with an acceptance time, which
// leaves the operation open.
TEST_F(CodexSendOutcomes, AnUnreadableAuthorityHoldsAnInterruptedSend) {
    hide_ledger();
    const auto answer = await(finish_failed_codex_app_server_send(settlement("op-1"), failure_with("interrupted")));
    // Restored before the checks, because the ledger lookup below needs a readable ledger.
    restore_ledger();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, ChatSendStatus::Sending);
    EXPECT_EQ(answer->thread_id, "thread-1");
    EXPECT_TRUE(answer->accepted_at);
    // The hold exists only in the answer and in the log; no row is written for it.
    EXPECT_EQ(ledger("op-1"), std::nullopt);
    const auto log = platform::log::capture_peek();
    EXPECT_NE(log.find("Holding interrupted Codex outbox operation for session '" + base +
                       "' because durable commit authority could not be read: "),
              std::string::npos)
        << log;
}

// The failure goes back to the caller as an error carrying the turn's message, and the "sending"
// row stays as it was. The run itself is still closed and announced as failed.
TEST_F(CodexSendOutcomes, AFailedTurnWritesNothingForItsPrimaryOperation) {
    put_entry("op-1", "sending", result_of(ChatSendStatus::Sending, "op-1"), 20);
    const auto before = MUST(settings->load_operation_ledger_row(base, "op-1"));
    const auto answer = await(finish_failed_codex_app_server_send(settlement("op-1"), failure_with("failed")));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "the turn broke");
    EXPECT_EQ(MUST(settings->load_operation_ledger_row(base, "op-1")), before);
    const auto events = stream_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "failed");
    EXPECT_EQ(events[0]["error"], "the turn broke");
    EXPECT_EQ(registry::active_chat_run_id(base), std::nullopt);

    // Without ledger backing the failure is the answer whatever the ledger says.
    const auto failed_goal = failed_turn_result(std::unexpected(std::string("x")), false, base, "op-1", run_id,
                                                "thread-1", "the turn broke");
    EXPECT_EQ(failed_goal, std::unexpected(std::string("the turn broke")));
}

// The same failure as above, but with a sent entry in the ledger: the caller gets the stored
// result and no error, so a delivered message is not reported as failed.
TEST_F(CodexSendOutcomes, AFailedTurnAnswersACommittedSentResult) {
    auto sent = result_of(ChatSendStatus::Sent, "op-1");
    sent.completed_at = 3;
    put_entry("op-1", "sent", sent, 3);
    const auto answer = await(finish_failed_codex_app_server_send(settlement("op-1"), failure_with("failed")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, sent);
}

// The counterpart of the held interruption: the answer is again Sending, here checked to have no
// turn id, and the log line says "failed" in place of "interrupted".
TEST_F(CodexSendOutcomes, AFailedTurnWithAnUnreadableAuthorityIsHeld) {
    hide_ledger();
    const auto answer = await(finish_failed_codex_app_server_send(settlement("op-1"), failure_with("failed")));
    restore_ledger();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, ChatSendStatus::Sending);
    EXPECT_EQ(answer->turn_id, std::nullopt);
    EXPECT_TRUE(answer->accepted_at);
    const auto log = platform::log::capture_peek();
    EXPECT_NE(log.find("Holding failed Codex outbox operation for session '" + base +
                       "' because durable commit authority could not be read: "),
              std::string::npos)
        << log;
}

// The steers of a stopped run are split by their ledger state. The committed one leaves the outbox
// and keeps its "sent" row; the other is canceled in the ledger and stays in the outbox with a
// note that it never reached the agent.
TEST_F(CodexSendOutcomes, AnAbortedTurnRemovesCommittedSteersAndRequeuesTheOthers) {
    ASSERT_TRUE(write(base, {entry("q-done", base), entry("q-open", base)}));
    auto sent = result_of(ChatSendStatus::Sent, "op-q-done");
    sent.completed_at = 2;
    put_entry("op-q-done", "sent", sent, 2);

    // Primary and repeat are in the list again, so only op-q-done and op-q-open are left to
    // settle. The last argument leaves the settlement without a thread, which shows up as a null
    // threadId in the event.
    auto s = settlement("op-1", {"op-q-done", "op-q-open", "op-1", "op-q-open"}, std::nullopt);
    const auto answer = await(finish_failed_codex_app_server_send(s, failure_with("interrupted")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, ChatSendStatus::Canceled);

    const auto stored = row(base);
    ASSERT_TRUE(stored);
    // The outbox of a session is read as one text, so removal and hold are checked by searching it
    // for the operation ids and the note.
    EXPECT_EQ(stored->find("op-q-done"), std::string::npos) << *stored;
    EXPECT_NE(stored->find("op-q-open"), std::string::npos) << *stored;
    EXPECT_NE(stored->find("The active run stopped before this message reached the agent."), std::string::npos)
        << *stored;
    EXPECT_EQ(ledger("op-q-done")->status, "sent");
    const auto canceled = ledger("op-q-open");
    ASSERT_TRUE(canceled);
    EXPECT_EQ(canceled->status, "canceled");
    EXPECT_EQ(canceled->result->run_id, run_id);

    const auto events = stream_events();
    // One event for the primary and one for the open steer; the committed steer gets none.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["operationId"], "op-1");
    // The event is compared as text, so its keys are written in alphabetical order, the order in
    // which the JSON library dumps an object by default. The timestamp must equal the primary's
    // completion time.
    const auto expected = fmt::format(
        R"({{"appSessionId":"{}","event":"aborted","operationId":"op-q-open","runId":"{}","threadId":null,"timestamp":{}}})",
        base, run_id, *answer->completed_at);
    EXPECT_EQ(events[1].dump(), expected);
}

// Ledger and event use different words here: the open steer is stored as "canceled", but its event
// says "failed" and repeats the turn's error, because the run failed and was not aborted.
TEST_F(CodexSendOutcomes, AFailedTurnAnnouncesItsCanceledSteersAsFailedRuns) {
    ASSERT_TRUE(write(base, {entry("q-open", base)}));
    const auto answer =
        await(finish_failed_codex_app_server_send(settlement("op-1", {"op-q-open"}), failure_with("failed")));
    ASSERT_FALSE(answer);
    EXPECT_EQ(ledger("op-q-open")->status, "canceled");
    const auto events = stream_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["event"], "failed");
    EXPECT_EQ(events[1]["operationId"], "op-q-open");
    EXPECT_EQ(events[1]["error"], "the turn broke");
    EXPECT_EQ(events[1]["threadId"], "thread-1");
    // The steer is still put back with the hold note, just as after an abort.
    EXPECT_NE(row(base).value_or("").find("The active run stopped before"), std::string::npos);
}

// The commit state of a steer is read twice: when the steers are partitioned and again right
// before the cancellation is written. This first call covers the second read, and false reports
// that nothing was canceled.
TEST_F(CodexSendOutcomes, ASteerWhoseCommitCannotBeRecheckedIsHeld) {
    hide_ledger();
    EXPECT_FALSE(await(persist_canceled_accepted_steer_operation(app, base, "op-s", run_id, "thread-1", std::nullopt, 9)));
    restore_ledger();
    const auto log = platform::log::capture_peek();
    EXPECT_NE(log.find("Holding accepted steered operation 'op-s' for session '" + base +
                       "' because commit authority could not be rechecked: "),
              std::string::npos)
        << log;

    // A steer that cannot be read when partitioned is held too: no event, no requeue.
    ASSERT_TRUE(write(base, {entry("q-open", base)}));
    const auto before = row(base);
    hide_ledger();
    // Here the failure comes earlier, at the partitioning. The log text tells the two places
    // apart: "could not be read" here, "could not be rechecked" above.
    tovalo::testing::run(rt, finish_canceled_accepted_steer_operations(app, base, run_id, {"op-q-open"}, "op-1", "thread-1", 9));
    restore_ledger();
    EXPECT_TRUE(stream_events().empty());
    // Requeueing would add the hold note to the outbox row, so an unchanged row shows that the
    // steer was left alone.
    EXPECT_EQ(row(base), before);
    EXPECT_EQ(ledger("op-q-open"), std::nullopt);
    EXPECT_NE(platform::log::capture_peek().find("Holding accepted steered operation 'op-q-open' for session '" + base +
                                                 "' because commit authority could not be read: "),
              std::string::npos);
}

} // namespace
} // namespace tovalo::agents::codex::turns::send::finish::outcomes
