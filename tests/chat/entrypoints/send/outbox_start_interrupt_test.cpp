/*
 * Checks how an active turn is stopped before an outbox send starts its replacement. The interrupt
 * cancels the session's run, then polls until the run, the agent's turn and any pending
 * cancellation are gone, and gives up after a fixed time. A scripted canceller changes the run
 * registry from its `on_abort` hook, and a manual clock moves the polls on, so no test waits in
 * real time. The last test goes through the overload that the outbox drain uses, which needs the
 * scope's lock to be held.
 */
#include "chat/entrypoints/send/outbox_start_interrupt.hpp"

#include "chat/entrypoints/send/send_fixture.hpp"

namespace tovalo::chat::entrypoints::send::testing {
namespace {

using Interrupted = std::expected<void, ChatSendError>;

class InterruptBeforeOutboxStart : public OutboxSendTest {
protected:
    // Only starts the task and returns its handle, so a test can change the registry or move the
    // clock while the interrupt is still waiting.
    tovalo::testing::Started<Interrupted> start_interrupt() {
        return tovalo::testing::start(*rt, interrupt_active_turn_before_outbox_start(app, session));
    }
    // Moves the clock one poll at a time while `keep_going` holds and the
    // interrupt waits; the number of polls.
    int poll_while(tovalo::testing::Started<Interrupted>& started, const std::function<bool(int)>& keep_going) {
        int polls = 0;
        while (!started.done() && keep_going(polls)) {
            // The clock may move only once the interrupt is asleep on it. An advance made before
            // the sleep is registered would not wake that sleep, and the count would no longer
            // match the polls. If neither state is reached, the loop ends and the caller sees too
            // few polls.
            if (!tovalo::testing::eventually([&] { return started.done() || rt->manual_sleepers() >= 1; })) break;
            if (started.done()) break;
            // One advance is exactly one poll interval, so the returned count times
            // `kInterruptSettlePoll` is the time that passed for the interrupt.
            clock->advance(kInterruptSettlePoll);
            ++polls;
        }
        return polls;
    }
    std::vector<std::string> targets() {
        // The copy is made under the canceller's own mutex, because the interrupt may add a target
        // from the runtime while the test reads.
        std::lock_guard lock(canceller->mutex);
        return canceller->targets;
    }
    // An empty id removes the session's turn. Thread and turn ids are fixed, so cases differ by
    // run id alone.
    void set_agent_turn(std::optional<std::string> run_id) {
        std::lock_guard lock(agent_turns->mutex);
        if (run_id) agent_turns->turns[session] = {*run_id, "thread-1", "turn-1"};
        else agent_turns->turns.erase(session);
    }
};

TEST_F(InterruptBeforeOutboxStart, NoRunSucceedsAtOnceWithoutACancellation) {
    auto started = start_interrupt();
    ASSERT_TRUE(started.wait());
    EXPECT_TRUE(started.take());
    EXPECT_TRUE(targets().empty());
}

TEST_F(InterruptBeforeOutboxStart, ASettledRunLetsTheReplacementStart) {
    begin_run("run-1");
    canceller->on_abort = [this] { runs::registry::finish_chat_run(session, "run-1"); };
    auto started = start_interrupt();
    ASSERT_TRUE(started.wait());
    EXPECT_TRUE(started.take());
    // A target is written as the session id, a slash and the run id, so this shows that exactly
    // the observed run was cancelled, and only once.
    EXPECT_EQ(targets(), std::vector<std::string>{session + "/run-1"});
}

TEST_F(InterruptBeforeOutboxStart, TheAgentTurnAndAPendingCancellationEachKeepTheWaitGoing) {
    begin_run("run-1");
    set_agent_turn("run-1");
    // Declared outside the hook so that the guard outlives it. The cancellation counts as pending
    // for as long as this optional holds the guard.
    std::optional<runs::registry::OutboxRunCancellationIntentGuard> intent;
    // The run itself ends at once. From then on only the agent's turn and the pending intent can
    // hold the wait, and the test releases them one after the other.
    canceller->on_abort = [this, &intent] {
        runs::registry::finish_chat_run(session, "run-1");
        intent.emplace(runs::registry::register_outbox_run_cancellation_intent(session));
    };
    auto started = start_interrupt();
    // The agent still reports the turn: the wait goes on.
    EXPECT_EQ(poll_while(started, [](int polls) { return polls < 8; }), 8);
    // Eight polls passed and the task is still waiting. Had it ended early, `poll_while` would
    // have returned a smaller number.
    EXPECT_FALSE(started.done());
    set_agent_turn(std::nullopt);
    // The cancellation of the scope is still under way: the wait goes on.
    EXPECT_EQ(poll_while(started, [](int polls) { return polls < 8; }), 8);
    EXPECT_FALSE(started.done());
    // Dropping the guard removes the last obstacle, so the remaining polls run until the task
    // finishes by itself.
    intent.reset();
    poll_while(started, [](int) { return true; });
    ASSERT_TRUE(started.wait());
    EXPECT_TRUE(started.take());
}

TEST_F(InterruptBeforeOutboxStart, ANewerTurnEndsTheWaitAndKeepsTheReplacementQueued) {
    struct Case {
        const char* name;
        bool newer_run;
        bool newer_agent_turn;
    };
    for (const Case c : {Case{"a newer run", true, false}, Case{"a newer agent turn", false, true}}) {
        SCOPED_TRACE(c.name);
        begin_run("run-1");
        // The old run is replaced within the abort, so the first look after the cancellation
        // already finds run-2. The case is captured by value because the hook is stored in the
        // canceller.
        canceller->on_abort = [this, c] {
            runs::registry::finish_chat_run(session, "run-1");
            if (c.newer_run) runs::registry::restore_chat_run(session, "run-2");
            if (c.newer_agent_turn) set_agent_turn("run-2");
        };
        auto started = start_interrupt();
        // No clock advance is needed: a newer turn ends the wait at its first check, without a
        // sleep.
        ASSERT_TRUE(started.wait());
        auto interrupted = started.take();
        ASSERT_FALSE(interrupted);
        EXPECT_EQ(interrupted.error(), ChatSendError::deferred(std::string(kNewerTurnBecameActive)));
        // Both places are cleared whichever case ran, so that the next one can begin run-1 on an
        // idle session.
        runs::registry::finish_chat_run(session, "run-2");
        set_agent_turn(std::nullopt);
    }
}

TEST_F(InterruptBeforeOutboxStart, ARunThatDoesNotSettleIsGivenTenWholeSeconds) {
    begin_run("run-1");
    auto started = start_interrupt();
    // The predicate never stops the loop, so the count is decided by the interrupt alone. No hook
    // finishes run-1, which therefore stays active to the end.
    const int polls = poll_while(started, [](int) { return true; });
    ASSERT_TRUE(started.wait());
    auto interrupted = started.take();
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error(), ChatSendError::deferred(std::string(kPreviousTurnStillSettling)));
    // 10 s of 25 ms polls: the wait ends at the first check past 9 whole seconds.
    EXPECT_EQ(polls, 400);
}

TEST_F(InterruptBeforeOutboxStart, AStillSettlingCancellationGoesOnToTheWaitAndAFailedOneIsUnadmitted) {
    begin_run("run-1");
    // An unknown abort result is no failure: the registry decides. The hook has finished the run,
    // so the wait settles and succeeds.
    canceller->answer = runs::cancellation::AbortStatus::Unknown;
    canceller->on_abort = [this] { runs::registry::finish_chat_run(session, "run-1"); };
    auto started = start_interrupt();
    ASSERT_TRUE(started.wait());
    EXPECT_TRUE(started.take());

    begin_run("run-2");
    // Without the hook run-2 stays registered, but the failed cancellation is answered before any
    // settling is awaited. TearDown finishes the run.
    canceller->on_abort = nullptr;
    canceller->answer = std::unexpected(std::string("the agent refused to stop"));
    started = start_interrupt();
    ASSERT_TRUE(started.wait());
    auto interrupted = started.take();
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error(), ChatSendError::unadmitted("the agent refused to stop"));
}

// What the outbox drain calls: the program's interrupter, by default and as
// registered, with the outcomes mapped and the texts kept.
TEST_F(InterruptBeforeOutboxStart, TheDrainsInterrupterWaitsForTheSettleAndMapsTheOutcomes) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        InterruptOutcome expected;
    };
    const std::vector<Case> cases = {
        {"settled", [this] { canceller->on_abort = [this] { runs::registry::finish_chat_run(session, "run-1"); }; },
         InterruptOutcome{}},
        {"newer turn",
         [this] {
             canceller->on_abort = [this] {
                 runs::registry::finish_chat_run(session, "run-1");
                 runs::registry::restore_chat_run(session, "run-2");
             };
         },
         InterruptOutcome{InterruptOutcome::Kind::Deferred, std::string(kNewerTurnBecameActive)}},
        {"failed", [this] { canceller->answer = std::unexpected(std::string("stop failed")); },
         InterruptOutcome{InterruptOutcome::Kind::Failed, "stop failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        begin_run("run-1");
        c.arrange();
        // App and session are parameters and not captures, because a coroutine copies its
        // parameters into its own frame, where they last as long as the task.
        auto outcome = tovalo::testing::run(*rt, [](std::shared_ptr<platform::shell::AppHandle> app,
                                                    std::string session) -> platform::async::Task<Result<InterruptOutcome>> {
            // The guard is a local of this coroutine, so the scope stays locked until the
            // interrupt has answered.
            auto guard = co_await runs::registry::lock_outbox_start_cancel_scope(session);
            auto r = co_await interrupt_active_turn_before_outbox_start(std::move(app), std::move(session), guard);
            co_return r;
        }(app, session));
        // Deferred and failed interrupts are values of `InterruptOutcome`, not errors of the
        // surrounding `Result`, so this holds for all three cases.
        ASSERT_TRUE(outcome) << outcome.error().to_string();
        EXPECT_EQ(*outcome, c.expected);
        canceller->on_abort = nullptr;
        canceller->answer = runs::cancellation::AbortStatus::Stopped;
        // Each case leaves something else behind: run-1 after the failed stop, run-2 after the
        // newer turn, nothing after the settled one. Finishing both ids covers them all.
        for (const char* run : {"run-1", "run-2"}) runs::registry::finish_chat_run(session, run);
    }
    // Registered as the program registers it: the same.
    app->manage<OutboxStartInterrupter>(std::make_shared<ProgramOutboxStartInterrupter>());
    // The loop has finished both runs, so the session is idle here and the registered interrupter
    // answers with the default, settled outcome.
    auto outcome = tovalo::testing::run(*rt, [](std::shared_ptr<platform::shell::AppHandle> app,
                                                std::string session) -> platform::async::Task<Result<InterruptOutcome>> {
        auto guard = co_await runs::registry::lock_outbox_start_cancel_scope(session);
        auto r = co_await interrupt_active_turn_before_outbox_start(std::move(app), std::move(session), guard);
        co_return r;
    }(app, session));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, InterruptOutcome{});
}

} // namespace
} // namespace tovalo::chat::entrypoints::send::testing
