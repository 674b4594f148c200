/*
 * Drives `send_outbox_operation` from the ledger check to the agent call, against a real database
 * and scripted agents. A send first looks at the operation's ledger row, which may already hold
 * the answer or call for a look into the agent's history. It then gets a selection permit,
 * interrupts if asked to, reserves or joins a run and only then calls an agent. The tests stop it
 * at each of these stages and compare the returned outcome with what is left in the ledger, the
 * run registry and the log. The run registry is process-wide, so runs begun in one case are
 * finished before the next.
 */
#include "chat/entrypoints/send/admission.hpp"
#include "chat/entrypoints/send/send_fixture.hpp"

#include "chat/entrypoints/operations/operations.hpp"
#include "chat/entrypoints/send/outbox_start_interrupt.hpp"

namespace tovalo::chat::entrypoints::send::testing {
namespace {

// Turns an outcome into one string, so that a failed comparison shows the kind and text of an
// error or the JSON of a result. The kind is used as an index, so the names must stay in the order
// of the enum and cover every kind.
std::string outcome_text(const ChatSendOutcome& outcome) {
    if (outcome) return "result:" + contracts::to_json_text(*outcome);
    static constexpr const char* kKinds[] = {"Deferred", "Unadmitted", "Uncertain"};
    return std::string(kKinds[static_cast<int>(outcome.error().kind)]) + ":" + outcome.error().message;
}
std::string deferred(std::string_view m) { return "Deferred:" + std::string(m); }
std::string unadmitted(std::string_view m) { return "Unadmitted:" + std::string(m); }

class SendOutboxOperation : public OutboxSendTest {
protected:
    // Returns -1 when the row is missing, so "no row before and after" and "row unchanged" can be
    // checked with the same comparison.
    std::int64_t op1_updated_at() {
        return count("SELECT COALESCE((SELECT updated_at FROM chat_operation_ledger WHERE app_session_id = $1 AND "
                     "operation_id = 'op-1'), -1)",
                     {session});
    }
    // A member, so that a case can register the intent in `arrange` and have it last through
    // `act`. The loop drops it afterwards.
    std::optional<runs::registry::OutboxRunCancellationIntentGuard> intent;
};

// The agent turns of no session; the last check of the interrupt's wait (its
// second question) runs `hook` first.
class AgentTurnsWithHook final : public agents::dispatch::send::ActiveAgentTurns {
public:
    std::optional<agents::dispatch::send::ActiveAgentTurn> active_agent_turn(std::string_view) override {
        // Fires exactly once, on the second question. The first answer has then already told the
        // interrupt that no turn is active.
        if (++asked == 2 && hook) hook();
        return std::nullopt;
    }
    // Atomic because the question may come from a runtime thread.
    std::atomic<int> asked{0};
    std::function<void()> hook;
};

TEST_F(SendOutboxOperation, ASentOperationIsAnsweredFromTheLedgerWithoutAnAgent) {
    // The row has no stored result, so the answer has to be built from the row itself: its time
    // 7000 comes back as `completedAt`.
    put_ledger("sent", std::nullopt, 7000);
    auto outcome = send(input());
    ASSERT_TRUE(outcome) << outcome_text(outcome);
    EXPECT_EQ(contracts::to_json_value(*outcome),
              (nlohmann::json{{"status", "sent"}, {"operationId", "op-1"}, {"completedAt", 7000}}));
    EXPECT_TRUE(paths->taken_calls().empty());
    EXPECT_EQ(ledger()->status, "sent");
    // No run was begun for an operation that needed none.
    EXPECT_FALSE(runs::registry::active_chat_run_id(session));
}

TEST_F(SendOutboxOperation, ASendingOperationThatNamesTheRunningTurnIsAnsweredWithItsStoredResult) {
    const auto stored = sending_result("turn-1");
    put_ledger("sending", stored);
    // Both a registered run and a live turn are needed here. An active run alone, with a stored
    // turn that is not live, gets the operation refused as in progress, as the next test shows.
    begin_run("run-old");
    // All three ids equal those in the stored result, so the live turn is recognised as the one
    // this operation started.
    agents::codex::turns::lifecycle::active_turns::ActiveCodexAppServerTurn turn;
    turn.run_id = "run-old";
    turn.thread_id = "thread-1";
    turn.turn_id = "turn-1";
    codex_turns->set(session, turn);

    auto outcome = send(input());
    ASSERT_TRUE(outcome) << outcome_text(outcome);
    EXPECT_EQ(*outcome, stored);
    EXPECT_TRUE(paths->taken_calls().empty());

    // The Claude side names its live turn the same way.
    codex_turns->set(session, std::nullopt);
    // The scripted steering compares this with the stored `turn_id`, so the same row is now
    // answered through Claude.
    paths->claude_turn = "turn-1";
    outcome = send(input());
    ASSERT_TRUE(outcome) << outcome_text(outcome);
    EXPECT_EQ(*outcome, stored);
    EXPECT_TRUE(paths->taken_calls().empty());
}

// A stale attempt that may have reached the agent ("sending", or "failed"
// after an acceptance) is looked for in the agent's history before it is sent
// again: found, its result is the answer; absent, it is sent; unreadable, it
// stays queued. A "failed" attempt that was never accepted is sent at once.
// With a run active, every one of them is refused.
TEST_F(SendOutboxOperation, AStaleAttemptIsSentAgainOnlyWhenTheAgentsHistoryLacksIt) {
    // Differs from every stored result in status and completion time, so returning the ledger's
    // value by mistake would fail the comparison.
    ChatSendResult found;
    found.status = ChatSendStatus::Sent;
    found.completed_at = 6000;
    const auto absent = agents::dispatch::send::ReconciledOutboxOperation(std::optional<ChatSendResult>{});
    struct Case {
        std::string status;
        std::optional<ChatSendResult> stored;
        agents::dispatch::send::ReconciledOutboxOperation history;
        bool asks_history;
        std::string answer; // "sent again", "found" or the refusal
    };
    // The last two rows show what skips the history: a "failed" row with no result, and one whose
    // result has a turn but no `accepted_at`. A "sending" row is looked up even without a stored
    // result, because nothing proves that it did not arrive.
    const std::vector<Case> cases = {
        {"sending", sending_result("turn-gone"), absent, true, "sent again"},
        {"sending", std::nullopt, absent, true, "sent again"},
        {"sending", sending_result("turn-gone"), std::optional<ChatSendResult>(found), true, "found"},
        {"sending", sending_result("turn-gone"), std::unexpected(std::string("history unreadable")), true,
         deferred("history unreadable")},
        {"failed", sending_result("turn-gone"), absent, true, "sent again"},
        {"failed", sending_result("turn-gone"), std::optional<ChatSendResult>(found), true, "found"},
        {"failed", std::nullopt, absent, false, "sent again"},
        {"failed", sending_result("turn-gone", std::nullopt), absent, false, "sent again"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new id for each case, so the row written by one case cannot answer the next.
        const std::string op = "op-" + std::to_string(n++);
        SCOPED_TRACE(op + " " + c.status + " -> " + c.answer);
        put_ledger(c.status, c.stored, 5000, op);
        paths->reconciled = c.history;
        (void)take_log();
        auto in = input(OutboxSendMode::Queue, op);
        // This thread is the fallback for the lookup. A stored result brings its own: op-0 is
        // looked up in "thread-1", while op-1, stored without a result, is looked up in
        // "thread-requested".
        in.thread_id = "thread-requested";
        auto outcome = send(std::move(in));
        const auto log = take_log();
        auto calls = paths->taken_calls();
        std::vector<std::string> expected;
        if (c.asks_history) {
            expected.push_back("reconcile:" + op + ":" + (c.stored ? "thread-1" : "thread-requested"));
        }
        if (c.answer == "sent again") {
            ASSERT_TRUE(outcome) << outcome_text(outcome);
            EXPECT_NE(log.find("INFO app::chat::entrypoints::operations: Retrying stale chat operation for session '" +
                               session + "' op '" + op + "'"),
                      std::string::npos)
                << log;
            // A resend adds two calls after the optional lookup: the preflight and the start. With
            // a lookup that makes three, without one it makes two.
            ASSERT_EQ(calls.size(), expected.size() + 2) << ::testing::PrintToString(calls);
            EXPECT_EQ(calls[expected.size()], "preflight:" + session + ":gpt-5");
            // The new run's id is not known beforehand, so only its prefix is checked. The list is
            // then cut back to the lookup, which lets all branches share the comparison below.
            EXPECT_TRUE(calls.back().starts_with("codex-start:run-")) << calls.back();
            calls.resize(expected.size());
        } else if (c.answer == "found") {
            ASSERT_TRUE(outcome) << outcome_text(outcome);
            EXPECT_EQ(*outcome, found);
            // The line is logged for an actual resend only, so a result found in the history must
            // not produce it.
            EXPECT_EQ(log.find("Retrying stale chat operation"), std::string::npos) << log;
        } else {
            EXPECT_EQ(outcome_text(outcome), c.answer);
        }
        EXPECT_EQ(calls, expected);
        // Also holds after a resend, so the run that the send began for itself does not outlive
        // it.
        EXPECT_FALSE(runs::registry::active_chat_run_id(session));

        // The second half of each case sends the same operation again while an unrelated run is
        // active. The refusal comes before the history is asked and before any preflight, hence
        // the empty call list.
        begin_run();
        outcome = send(input(OutboxSendMode::Queue, op));
        EXPECT_EQ(outcome_text(outcome), unadmitted(operations::kOperationSendInProgress));
        EXPECT_TRUE(paths->taken_calls().empty());
        // The row still has the status it was put with, even where the operation was sent again in
        // between.
        EXPECT_EQ(ledger(op)->status, c.status);
        runs::registry::finish_chat_run(session, "run-active");
    }
}

TEST_F(SendOutboxOperation, ACanceledOperationIsReconciledWhenAcceptedAndReopenedOtherwise) {
    // Without "acceptedAt": reopened without a look into the history.
    put_ledger("canceled", sending_result("turn-1", std::nullopt));
    auto outcome = send(input());
    ASSERT_TRUE(outcome) << outcome_text(outcome);
    auto calls = paths->taken_calls();
    // Two calls only, the preflight and the start. A lookup would have come first and made three.
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_TRUE(calls[1].starts_with("codex-start:")) << calls[1];
    // The reopen turned the "canceled" row into "sending" before the agent was called.
    EXPECT_EQ(ledger()->status, "sending");

    // With "acceptedAt" and found in the history: that result, nothing sent.
    put_ledger("canceled", sending_result("turn-1"), 5000, "op-2");
    ChatSendResult found;
    found.status = ChatSendStatus::Sent;
    found.operation_id = "op-2";
    found.completed_at = 6000;
    paths->reconciled = std::optional<ChatSendResult>(found);
    outcome = send(input(OutboxSendMode::Queue, "op-2"));
    ASSERT_TRUE(outcome) << outcome_text(outcome);
    EXPECT_EQ(*outcome, found);
    EXPECT_EQ(paths->taken_calls(), std::vector<std::string>{"reconcile:op-2:thread-1"});
    // Answering from the history does not reopen the row, so it keeps its old status.
    EXPECT_EQ(ledger("op-2")->status, "canceled");

    // Not found, but the row changed before the reopen: refused, left queued.
    put_ledger("canceled", sending_result("turn-1"), 5000, "op-3");
    paths->reconciled = std::optional<ChatSendResult>{};
    // Writes the same status and result again with time 5500 instead of 5000, while the send is
    // between its read and its reopen. Only `updated_at` differs, so this shows that the time is
    // part of what the reopen compares.
    paths->on_reconcile = [this] { put_ledger("canceled", sending_result("turn-1"), 5500, "op-3"); };
    outcome = send(input(OutboxSendMode::Queue, "op-3"));
    EXPECT_EQ(outcome_text(outcome), deferred(admission::kCanceledRowChanged));
    EXPECT_EQ(paths->taken_calls(), std::vector<std::string>{"reconcile:op-3:thread-1"});
    // The newer write is still there, so the refused reopen did not overwrite it.
    EXPECT_EQ(ledger("op-3")->updated_at, 5500);

    // A failed look into the history keeps it queued with the lookup's text.
    put_ledger("canceled", sending_result("turn-1"), 5000, "op-4");
    // The hook must go, or the next lookup would write the op-3 row again.
    paths->on_reconcile = nullptr;
    paths->reconciled = std::unexpected(std::string("history unreadable"));
    outcome = send(input(OutboxSendMode::Queue, "op-4"));
    EXPECT_EQ(outcome_text(outcome), deferred("history unreadable"));

    // While a run is active the canceled attempt is not looked at.
    begin_run();
    // The row of op-4 is still "canceled" and the scripted history still fails. The different text
    // shows that the active run was noticed before any lookup.
    outcome = send(input(OutboxSendMode::Queue, "op-4"));
    EXPECT_EQ(outcome_text(outcome), deferred(admission::kCanceledWhileRunActive));
    paths->taken_calls();
}

TEST_F(SendOutboxOperation, EveryRefusalKeepsTheLedgerAndFreesTheGuardAndTheRun) {
    // `arrange` sets up the state, `act` does the send, and the loop makes the same checks for
    // each case. An empty `expected` stands for the unreadable row, whose parser text is matched
    // by its prefix only.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<ChatSendOutcome()> act;
        std::string expected;
    };
    // The order follows the path of a send, from the argument checks through the ledger, the
    // preflight and the interrupt to the reservation of the run. Each case passes the earlier
    // stages and is refused at its own.
    const std::vector<Case> cases = {
        {"strict steer without an expected run, before the ledger is read",
         [this] { put_ledger("sent", std::nullopt); },
         [this] { return send(input(OutboxSendMode::SteerRunning), std::nullopt, true); },
         deferred(kStrictSteerNeedsExactRun)},
        {"strict steer that is not a steer",
         [] {},
         [this] {
             // Names an expected run but queues, so the refusal is due to the mode alone.
             auto in = input(OutboxSendMode::Queue);
             in.expected_active_run_id = "run-active";
             return send(std::move(in), std::nullopt, true);
         },
         deferred(kStrictSteerNeedsExactRun)},
        {"a prevalidated permit of another selection",
         [] {},
         [this] { return send(input(), tovalo::testing::selection_permit(runtime::ChatAgent::Codex, {"other", "low"})); },
         unadmitted(kPermitOfAnotherTarget)},
        {"an unreadable ledger row",
         [this] {
             // Written by plain SQL, because the repository used by `put_ledger` takes a typed
             // result and could not store text that is not JSON.
             exec("INSERT INTO chat_operation_ledger (app_session_id, operation_id, status, result_json, updated_at) "
                  "VALUES ($1, 'op-1', 'sending', 'not json', 1)",
                  {session});
         },
         [this] { return send(input()); },
         ""},
        {"a refused preflight",
         [this] { paths->preflight_error = ChatSendError::deferred("catalog busy"); },
         [this] { return send(input()); },
         deferred("catalog busy")},
        {"a failed interrupt",
         [this] {
             // The interrupt needs a run to cancel. Since the stop fails, the run stays active,
             // and the check on `run_before` expects that.
             begin_run();
             canceller->answer = std::unexpected(std::string("stop failed"));
         },
         [this] { return send(input(OutboxSendMode::InterruptRunning)); },
         unadmitted("stop failed")},
        {"a strict steer whose run changed",
         [this] { begin_run("run-new"); },
         [this] {
             // The same situation as in the later "steer into another run" case, but strict, and
             // each has its own text. The strict check compares the expected run-old with the
             // active run-new.
             auto in = input(OutboxSendMode::SteerRunning);
             in.expected_active_run_id = "run-old";
             return send(std::move(in), std::nullopt, true);
         },
         deferred(admission::kStrictSteerRunChanged)},
        {"a steer without the observed run",
         [] {},
         [this] { return send(input(OutboxSendMode::SteerRunning)); },
         unadmitted(admission::kSteerWithoutObservedRun)},
        {"a steer into another run",
         [this] { begin_run("run-new"); },
         [this] {
             // Not strict, yet it is still deferred: a steer that observed one run is never passed
             // on to another.
             auto in = input(OutboxSendMode::SteerRunning);
             in.expected_active_run_id = "run-old";
             return send(std::move(in));
         },
         deferred(admission::kSteerIntoOtherRun)},
        {"a queued send while a run is active",
         [this] { begin_run(); },
         [this] { return send(input()); },
         deferred(admission::kQueuedWhileRunActive)},
        {"a run that cannot begin while a cancellation is under way",
         [this] { intent.emplace(runs::registry::register_outbox_run_cancellation_intent(session)); },
         [this] { return send(input()); },
         deferred(runs::registry::kRunCancellationInProgress)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts every case from an empty ledger, because most of them use the same operation id
        // op-1.
        exec("DELETE FROM chat_operation_ledger");
        c.arrange();
        // The three values are read after `arrange`, so they include the rows and runs that the
        // case set up itself.
        const auto rows_before = count("SELECT COUNT(*) FROM chat_operation_ledger");
        const auto updated_before = op1_updated_at();
        const auto run_before = runs::registry::active_chat_run_id(session);
        auto outcome = c.act();
        ASSERT_FALSE(outcome) << outcome_text(outcome);
        if (c.expected.empty()) {
            // The kind is checked separately here because the full text after the prefix comes
            // from the JSON parser.
            EXPECT_EQ(outcome.error().kind, Kind::Unadmitted);
            EXPECT_TRUE(outcome.error().message.starts_with("JSON error: ")) << outcome.error().message;
        } else {
            EXPECT_EQ(outcome_text(outcome), c.expected);
        }
        // Count and time together catch a new row, a removed one and a rewritten op-1.
        EXPECT_EQ(count("SELECT COUNT(*) FROM chat_operation_ledger"), rows_before);
        EXPECT_EQ(op1_updated_at(), updated_before);
        // No run of this send remains, and the scope's guard is free again.
        EXPECT_EQ(runs::registry::active_chat_run_id(session), run_before);
        // The lock must be gone from the process-wide registry, not just unlocked, so a refused
        // send leaves nothing behind for this session.
        EXPECT_FALSE(runs::registry::outbox_start_cancel_lock_registered(session));
        // A preflight may have run by then, so only calls that start or steer a turn are ruled
        // out.
        EXPECT_TRUE(std::ranges::none_of(paths->taken_calls(), [](const std::string& call) {
            return call.starts_with("codex-") || call.starts_with("claude-");
        }));
        // Undoes whatever `arrange` may have left. The intent goes first, since a run cannot begin
        // while one is held.
        intent.reset();
        paths->preflight_error.reset();
        canceller->answer = outbox::testing::AbortStatus::Stopped;
        if (run_before) runs::registry::finish_chat_run(session, *run_before);
    }
}

TEST_F(SendOutboxOperation, OnlyAnUnadmittedExecutionRecordsFailed) {
    struct Case {
        ChatSendError error;
        bool records;
    };
    // Unadmitted means the agent did not take the message, so a failure can be recorded. A
    // deferred message stays queued and an uncertain one may have arrived, so for these two no
    // "failed" row is written.
    const Case cases[] = {
        {ChatSendError::unadmitted("refused by the agent"), true},
        {ChatSendError::deferred("later"), false},
        {ChatSendError::uncertain("maybe"), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh id for each case, so that no row exists before the send and a missing row
        // afterwards means that none was written.
        const std::string op = "op-x" + std::to_string(n++);
        SCOPED_TRACE(op);
        paths->answer = std::unexpected(c.error);
        (void)take_log();
        auto outcome = send(input(OutboxSendMode::Queue, op));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        const auto log = take_log();
        const auto entry = ledger(op);
        if (c.records) {
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->status, "failed");
            // Stored without a result, which makes it a "failed" row that a later attempt sends at
            // once, without asking the history.
            EXPECT_FALSE(entry->result);
            EXPECT_NE(log.find("WARN app::chat::entrypoints::operations: outbox chat send failed for session '" +
                               session + "' op Some(\"" + op + "\"): refused by the agent"),
                      std::string::npos)
                << log;
        } else {
            // No row at all, not even one in another status, because these operations were new.
            EXPECT_FALSE(entry);
            EXPECT_EQ(log.find("outbox chat send failed"), std::string::npos) << log;
        }
    }

    // After a reopen the row is "sending", and the status rule refuses "failed".
    put_ledger("canceled", sending_result("turn-1", std::nullopt), 5000, "op-reopened");
    // The reopen happens before the agent is called, so by the time of this refusal the row is no
    // longer "canceled".
    paths->answer = std::unexpected(ChatSendError::unadmitted("refused by the agent"));
    (void)take_log();
    auto outcome = send(input(OutboxSendMode::Queue, "op-reopened"));
    ASSERT_FALSE(outcome);
    const auto log = take_log();
    EXPECT_EQ(ledger("op-reopened")->status, "sending");
    // The refused write is only logged. The caller still gets the agent's own error, and the log
    // line ends where the text of the status rule begins.
    EXPECT_NE(log.find("ERROR app::chat::entrypoints::operations: Failed to record failed chat operation for session '" +
                       session + "' op 'op-reopened': "),
              std::string::npos)
        << log;
}

TEST_F(SendOutboxOperation, ASteerWhoseRunEndedBeginsANewRunAndRunsAsAQueuedSend) {
    auto in = input(OutboxSendMode::SteerRunning);
    // No run with this id was ever registered, which for the send is the same as one that has
    // ended.
    in.expected_active_run_id = "run-gone";
    auto outcome = send(std::move(in));
    ASSERT_TRUE(outcome) << outcome_text(outcome);
    auto calls = paths->taken_calls();
    // The preflight runs because there is no live run to steer. The steer has become an ordinary
    // start, and that needs a permit.
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0], "preflight:" + session + ":gpt-5");
    // A Codex start, not a steer: the run is the new one.
    EXPECT_TRUE(calls[1].starts_with("codex-start:run-")) << calls[1];
    // The observed id must not be reused for the new run.
    EXPECT_NE(calls[1], "codex-start:run-gone:gpt-5");
}

TEST_F(SendOutboxOperation, ASteerThatSkippedThePreflightIsRefusedWhenItsRunEnded) {
    begin_run("run-seen");
    auto in = input(OutboxSendMode::SteerRunning);
    in.expected_active_run_id = "run-seen";
    // The two admission steps are called one by one here, because the run has to end between them.
    // That moment could not be hit from outside a complete `send`.
    auto permit = tovalo::testing::run(*rt, admission::reserve_after_selection_preflight(settings, in, requested(),
                                                                                      std::nullopt, false));
    // Two levels are checked: the step succeeded, and it holds no permit, because a steer into the
    // observed run needs none.
    ASSERT_TRUE(permit);
    EXPECT_FALSE(*permit);
    EXPECT_TRUE(paths->taken_calls().empty());

    // From here on the steer would have to become a new start, but it has no permit to start with.
    runs::registry::finish_chat_run(session, "run-seen");
    auto reserved = tovalo::testing::run(*rt, [](ChatSendInput in) -> platform::async::Task<admission::Admitted<admission::OutboxRunReservation>> {
        // The lock is taken from this coroutine's own copy of the input, and the guard is then
        // moved into the admission step, just as the complete send does it.
        auto guard = co_await runs::registry::lock_outbox_start_cancel_scope(in.session_id);
        auto r = co_await admission::run_outbox_admission_after_selection_preflight(in, std::move(guard), std::nullopt,
                                                                                    false);
        co_return r;
    }(in));
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error(), ChatSendError::deferred(std::string(admission::kSelectionNotRevalidated)));
    // The refusal comes before a run is begun, so none has to be cleaned up.
    EXPECT_FALSE(runs::registry::active_chat_run_id(session));
}

TEST_F(SendOutboxOperation, ASteerIntoTheObservedRunJoinsItAndAnInterruptJoinsARunFoundAgain) {
    begin_run("run-seen");
    auto in = input(OutboxSendMode::SteerRunning);
    in.expected_active_run_id = "run-seen";
    // A Claude session steers its live run, with no preflight.
    exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = $1", {session});
    // The input is passed by copy and not moved, because the strict send below uses it again.
    auto outcome = send(in);
    ASSERT_TRUE(outcome) << outcome_text(outcome);
    EXPECT_EQ(paths->taken_calls(), std::vector<std::string>{"claude-steer:run-seen"});
    // The send joined this run and did not own it, so the run stays active after the send has
    // ended.
    EXPECT_EQ(runs::registry::active_chat_run_id(session), "run-seen");

    // Strict: the same.
    outcome = send(in, std::nullopt, true);
    ASSERT_TRUE(outcome) << outcome_text(outcome);
    EXPECT_EQ(paths->taken_calls(), std::vector<std::string>{"claude-steer:run-seen"});

    // The interrupt settles, and a run begun again before the reservation is joined.
    canceller->on_abort = [this] { runs::registry::finish_chat_run(session, "run-seen"); };
    // The third part does go through a preflight, so the permit has to name Claude for the start
    // to reach the Claude path.
    paths->preflight_agent = runtime::ChatAgent::Claude;
    // Needed to hit the gap between the end of the interrupt and the reservation. The abort
    // finishes run-seen, the first question finds no turn, and the second starts run-again just
    // before it answers.
    auto turns = std::make_shared<AgentTurnsWithHook>();
    turns->hook = [this] { begin_run("run-again"); };
    agents::dispatch::send::install_active_agent_turns(turns);
    outcome = send(input(OutboxSendMode::InterruptRunning));
    // Put back at once, so the fixture's scripted turns are in place even if an assertion below
    // ends the test.
    agents::dispatch::send::install_active_agent_turns(agent_turns);
    ASSERT_TRUE(outcome) << outcome_text(outcome);
    auto calls = paths->taken_calls();
    ASSERT_EQ(calls.size(), 2U);
    // The id in the start is that of the run begun by the hook, so the reservation joined it and
    // made no run of its own. The call before it is the preflight.
    EXPECT_EQ(calls[1], "claude-start:run-again:gpt-5/high");
    EXPECT_EQ(runs::registry::active_chat_run_id(session), "run-again");
}

TEST_F(SendOutboxOperation, TheActivityOfTheSessionMovesAndAFailureOnlyWarns) {
    auto outcome = send(input());
    ASSERT_TRUE(outcome) << outcome_text(outcome);
    // The row was inserted with 1000, so any greater value must have been written by the send.
    EXPECT_GT(count("SELECT updated_at FROM sessions WHERE id = $1", {session}), 1000);
    // The event must be emitted once for a send, neither dropped nor repeated.
    EXPECT_EQ(std::ranges::count(app->event_names(), std::string("session-updated")), 1);

    // Makes only the event fail, not the agent call, so the send is expected to succeed just as
    // before.
    app->fail_event("session-updated", "window gone");
    exec("UPDATE sessions SET updated_at = 1000 WHERE id = $1", {session});
    (void)take_log();
    outcome = send(input(OutboxSendMode::Queue, "op-2"));
    ASSERT_TRUE(outcome) << outcome_text(outcome);
    const auto log = take_log();
    // The text is matched up to the last colon, and the cause given by the app handle follows it.
    EXPECT_NE(log.find("WARN app::chat::entrypoints::operations: Failed to update chat session activity for session '" +
                       session + "': Internal error: Failed to emit session activity update: "),
              std::string::npos)
        << log;
}

TEST_F(SendOutboxOperation, TheDrainsArgumentsBecomeTheInputAndTheSteerLaneIsStrict) {
    // Filled with values that differ from the fixture's defaults wherever possible, such as
    // "Prompt" instead of "Hello", so a field that was not carried over shows up in the checks
    // below.
    outbox::service::send_attempt::arguments::OutboxSendArgs args;
    args.session_id = session;
    args.prompt_text = "Prompt";
    args.user_text = "User";
    args.selection = {"gpt-5", "high"};
    args.speed_mode = "fast";
    args.operation_id = "op-args";
    args.thread_id = "thread-9";
    args.access_mode = "read-only";
    args.attachment_paths = {"/p/a.png"};
    auto outcome = tovalo::testing::run(*rt, [](std::shared_ptr<platform::shell::AppHandle> app,
                                                outbox::service::send_attempt::arguments::OutboxSendArgs args)
                                                 -> platform::async::Task<ChatSendOutcome> {
        // The lock is taken from the args before they are moved into the call.
        auto guard = co_await runs::registry::lock_outbox_start_cancel_scope(args.session_id);
        auto r = co_await send_outbox_with_selection_typed(std::move(app), std::move(args), std::move(guard),
                                                           std::nullopt, false);
        co_return r;
    }(app, args));
    ASSERT_TRUE(outcome) << outcome_text(outcome);
    // The request is read from the recorder, so these checks cover the whole way from the drain's
    // arguments through the input to the agent.
    ASSERT_EQ(paths->requests.size(), 1U);
    const auto& request = paths->requests[0];
    EXPECT_EQ(request.prompt_text, "Prompt");
    EXPECT_EQ(request.user_text, "User");
    EXPECT_EQ(request.operation_id, "op-args");
    EXPECT_EQ(request.thread_id, "thread-9");
    EXPECT_EQ(request.model, "gpt-5");
    EXPECT_EQ(request.reasoning_effort, "high");
    EXPECT_EQ(request.access_mode, "read-only");
    EXPECT_EQ(request.speed_mode, "fast");
    // The one attachment path is a .png and arrives under the image paths.
    EXPECT_EQ(request.image_paths, (std::vector<std::string>{"/p/a.png"}));
    EXPECT_TRUE(request.flag);
    EXPECT_EQ(request.settings, settings);

    // The steer lane admits only exact steers.
    args.operation_id = "op-lane";
    outcome = tovalo::testing::run(*rt, [](std::shared_ptr<platform::shell::AppHandle> app,
                                           outbox::service::send_attempt::arguments::OutboxSendArgs args)
                                            -> platform::async::Task<ChatSendOutcome> {
        auto guard = co_await runs::registry::lock_outbox_start_cancel_scope(args.session_id);
        auto r = co_await send_outbox_with_selection_typed(std::move(app), std::move(args), std::move(guard),
                                                           std::nullopt, true);
        co_return r;
    }(app, args));
    // The refusal concerns the arguments alone: without an exact run to steer, the strict lane
    // defers the message instead of starting a new turn.
    EXPECT_EQ(outcome_text(outcome), deferred(kStrictSteerNeedsExactRun));
}

} // namespace
} // namespace tovalo::chat::entrypoints::send::testing
