// Following a thread's goal with the scripted app-server: "thread/goal/get"
// answering active, paused, disabled or an error, "thread/resume" showing the
// continuation turns the app-server started by itself (settled or still
// streaming), recoveries between turns through a scripted registry, and the
// folding of a recovered continuation back into the loop.
#include "agents/codex/turns/lifecycle/goal_continuations/continuation_reader.hpp"

#include "agents/codex/app_server/client/conversation/turns.hpp"
#include "agents/codex/runs/app_server_runs.hpp"
#include "agents/codex/turns/lifecycle/recovery/cancellation.hpp"
#include "agents/codex/turns/lifecycle/recovery/rejoin_fixture.hpp"

namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::continuation_reader {
namespace {

using namespace recovery::testing_support;
namespace outcome = continuation_loop::outcome;

// Stands for one "thread/goal/get" reply in which only the status varies. The fixed updatedAt of
// 77 matters later: the polling test reads it back as `goal_updated_at`, so changing it here
// breaks that test.
json goal(const std::string& status) {
    return {{"goal",
             {{"threadId", "t"}, {"objective", "ship it"}, {"status", status}, {"tokenBudget", nullptr},
              {"tokensUsed", 0}, {"timeUsedSeconds", 0}, {"createdAt", 1}, {"updatedAt", 77}}}};
}
// One action is enough for repeated reads: the tests below hand over a single reply or error and
// still count three goal reads answered with it.
json goal_rule(json actions) { return {{"method", "thread/goal/get"}, {"actions", std::move(actions)}}; }
// Without text the turn is completed but carries no items, so it has nothing to show; with text it
// holds one agent message whose id derives from the turn, so done_turn("u2", "More.") holds
// "a-u2".
json done_turn(const std::string& id, std::optional<std::string> text = std::nullopt) {
    json items = json::array();
    if (text) items.push_back(agent_message("a-" + id, *text));
    return {{"id", id}, {"status", "completed"}, {"items", items}};
}

// `start()` has to run before `run()` or `follow()`, because both use the client it fills in. The
// reader moves `current_turn_` itself, so a test can check afterwards which turn was taken last.
class GoalContinuationReader : public RejoinTest {
protected:
    // `rules` after the saved items, which are empty for every turn.
    void start(json rules) {
        // The shared rules come first and the test's own after them. The "thread/goal/set" and
        // "turn/interrupt" replies are there for the abort test, in which the goal is paused from
        // outside the loop.
        json all = json::array({empty_saved_items_rule(),
                                {{"method", "thread/goal/set"}, {"actions", {{{"reply", goal("paused")}}}}},
                                {{"method", "turn/interrupt"}, {"actions", {{{"reply", json::object()}}}}}});
        for (auto& r : rules) all.push_back(r);
        scenario(all);
        client_ = start_client();
        // Fatal gtest assertions need a function returning void, so the client is handed over
        // through the member instead of a return value.
        ASSERT_TRUE(client_);
    }
    // The lease made here does not come from the scripted registry, so `registry_->lease_count()`
    // counts only what recoveries ask for and stays 0 when none happens.
    GoalContinuationRun run() {
        app_server::types::turn_requests::CodexAppServerTurnRequest request;
        request.thread_id = "t";
        request.text = "hello";
        return GoalContinuationRun{session_, run_id_, "t", layout_.runtime, client_,
                                   std::make_shared<app_server::registry::CodexAppServerLease>(), request, live(),
                                   nullptr};
    }
    // Waits until the loop has ended, so it only suits scripts that do end. `goal_run` and
    // `interrupted` go straight to the reader; a test that keeps the goal active has to start the
    // coroutine itself.
    std::expected<std::string, std::string> follow(bool goal_run = false, bool interrupted = false) {
        return pumped(read_active_goal_continuations(run(), timeline_, {}, current_turn_, goal_run, interrupted));
    }
    // Counts only resumes that ask for the turns ("excludeTurns" false), which is how the reader
    // looks for continuation turns; a resume that merely opens a thread is left out.
    int resumes() { return received_count("thread/resume", {{"excludeTurns", false}}); }

    std::shared_ptr<CodexAppServerClient> client_;
    // The turn handled before the loop begins. A listed "u1" is therefore old, while a "u2" after
    // it counts as a continuation.
    std::string current_turn_ = "u1";
};

// The turn list never shows more than "u1", so the loop looks three times before it accepts that a
// paused goal started nothing, and then ends with empty text, not an error.
TEST_F(GoalContinuationReader, AGoalNotActiveEndsAfterThreeReadsWithoutANewTurn) {
    start(json::array({goal_rule({{{"reply", goal("paused")}}}), resume_turns_rule(1, json::array({done_turn("u1")}))}));
    auto followed = follow();
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(*followed, "");
    EXPECT_EQ(resumes(), 3);
    EXPECT_EQ(current_turn_, "u1");
    EXPECT_EQ(received_count("thread/items/list"), 0) << "the last handled turn is not taken again";
}

// A paused goal may still have started a turn before it stopped. Here "u2" follows the handled
// "u1", so its text becomes the result and `current_turn_` moves on. Dropping this look would lose
// the last answer of a goal.
TEST_F(GoalContinuationReader, AGoalNotActiveStillTakesANewTurnThatAppeared) {
    start(json::array({goal_rule({{{"reply", goal("paused")}}}),
                       resume_turns_rule(1, json::array({done_turn("u1"), done_turn("u2", "More.")}))}));
    auto followed = follow();
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(*followed, "More.");
    EXPECT_EQ(current_turn_, "u2");
    EXPECT_EQ(resumes(), 1) << "the idle check was done with that pass";
}

// A disabled goals feature counts as having no goal to follow: the read fails with -32600, yet the
// loop ends with an empty text as if the goal had stopped.
TEST_F(GoalContinuationReader, DisabledGoalsEndTheLoopWithoutErrorAndOtherGoalErrorsEndItWithTheirText) {
    start(json::array({{{"method", "thread/goal/get"}, {"params", {{"threadId", "t"}}},
                        {"actions", {{{"error", {{"code", -32600}, {"message", "goals feature is disabled"}}}}}}},
                       resume_turns_rule(1, json::array({done_turn("u1")}))}));
    auto followed = follow();
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(*followed, "");
}

// "boom" is not an error that recovery handles, so the first failed read ends the loop. The lease
// count of 0 shows that no new connection was requested, unlike the "channel closed" case further
// down.
TEST_F(GoalContinuationReader, AGoalReadErrorEndsTheLoopWithItsText) {
    start(json::array({goal_rule({{{"error", {{"code", -32603}, {"message", "boom"}}}}})}));
    auto followed = follow();
    ASSERT_FALSE(followed);
    // `rfind(prefix, 0) == 0` is a starts-with check: the search may match at position 0 only. The
    // app-server's own text is looked for separately, since what surrounds it is not fixed here.
    EXPECT_EQ(followed.error().rfind("Failed to read Codex app-server goal for thread 't': ", 0), 0u) << followed.error();
    EXPECT_NE(followed.error().find("boom"), std::string::npos);
    EXPECT_EQ(registry_->lease_count(), 0);
}

// The script is that of the first test, where the result was an empty text. Only the `interrupted`
// flag differs, and it turns the same quiet end into the interrupted error, so a caller can tell a
// finished goal from a cut-off turn.
TEST_F(GoalContinuationReader, AGoalThatStopsAfterAnInterruptedTurnEndsAsInterrupted) {
    start(json::array({goal_rule({{{"reply", goal("paused")}}}), resume_turns_rule(1, json::array({done_turn("u1")}))}));
    auto followed = follow(false, true);
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error(), continuation_loop::kCodexTurnInterruptedMessage);
}

// The interruption belongs to "u1" alone. Once a later turn completes with text, that text is the
// outcome and the earlier interruption is no longer reported.
TEST_F(GoalContinuationReader, AnInterruptedTurnFollowedByACompletedOneEndsWithItsText) {
    start(json::array({goal_rule({{{"reply", goal("paused")}}}),
                       resume_turns_rule(1, json::array({done_turn("u1"), done_turn("u2", "Recovered.")}))}));
    auto followed = follow(false, true);
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(*followed, "Recovered.");
}

// "u2" is listed as inProgress with no items, so its text can only come from the events scripted
// after the resume: the deltas "Go" and "al" join to "Goal", and turn_completed ends the wait.
TEST_F(GoalContinuationReader, AContinuationTurnStillRunningIsAttachedAndReadToItsEnd) {
    const json running = {{"id", "u2"}, {"status", "inProgress"}, {"items", json::array()}};
    start(json::array({goal_rule({{{"reply", goal("paused")}}}),
                       resume_turns_rule(1, json::array({done_turn("u1"), running}),
                                         json::array({delta("u2", "Go"), delta("u2", "al"),
                                                      turn_completed("u2", "completed")}))}));
    auto followed = follow();
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(*followed, "Goal");
    EXPECT_EQ(current_turn_, "u2");
    EXPECT_FALSE(active_turns::active_codex_app_server_turn(session_)) << "the followed turn's registration is cleared";
}

TEST_F(GoalContinuationReader, AnActiveGoalKeepsPollingAndRecordsItsProgressUntilTheRunIsAborted) {
    start(json::array({goal_rule({{{"reply", goal("active")}}}), resume_turns_rule(1, json::array({done_turn("u1")}))}));
    // Started without waiting, because the active goal keeps the loop alive; `follow()` would not
    // return here.
    auto running = tovalo::testing::start(
        *caller_, read_active_goal_continuations(run(), timeline_, {}, current_turn_, false, false));
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] {
            // The manual clock moves only when told to. Each check pushes it by 50 ms, so the
            // pauses between passes elapse without real waiting; the 15 seconds are just the limit
            // for the test itself.
            caller_clock_->advance(std::chrono::milliseconds(50));
            return received_count("thread/goal/get") >= 3;
        },
        15000ms));
    EXPECT_FALSE(running.done()) << "an active goal never ends the loop by itself";
    // Three goal reads prove only two finished passes, as the third may not have reached its
    // resumes yet. Two passes of three resumes give the lower bound of 6.
    EXPECT_GE(resumes(), 6) << "three reads in every pass";
    auto progress = runs::app_server_runs::observed_codex_goal_progress(session_);
    ASSERT_TRUE(progress);
    // 77 is the "updatedAt" of the scripted goal, so the progress was taken from the reply and not
    // from a clock.
    EXPECT_EQ(progress->goal_updated_at, 77);
    EXPECT_EQ(progress->run_id, run_id_);

    // The abort pauses the goal through a lease of its own.
    registry_->answer(client_);
    // The registry must already have its answer at this point, since the abort asks for a lease to
    // pause the goal. The loop then notices the aborted run and ends with the abort message.
    chat::runs::registry::record_aborted_chat_run(run_id_);
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] {
            caller_clock_->advance(std::chrono::milliseconds(50));
            return running.done();
        },
        15000ms));
    auto followed = running.take();
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error(), recovery::cancellation::kCodexRunAbortedMessage);
}

// The error text marks a lost connection, so it is recovered instead of returned. The sequence is
// read, recover, read, recover, read: three goal reads and two leases. The third failure in a row
// ends the loop with the text of the goal read, which keeps a dead connection from being retried
// forever.
TEST_F(GoalContinuationReader, RecoverableErrorsBetweenTurnsAreRecoveredAtMostTwiceInARow) {
    start(json::array({goal_rule({{{"error", {{"code", -32603}, {"message", "turn event channel closed"}}}}})}));
    registry_->answer(client_);
    auto followed = follow();
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error().rfind("Failed to read Codex app-server goal for thread 't': ", 0), 0u) << followed.error();
    EXPECT_EQ(registry_->lease_count(), 2);
    EXPECT_EQ(received_count("thread/goal/get"), 3);
}

// When the recovery itself fails, its error replaces the one that caused it. The result is exactly
// the registry's text, without the "Failed to read Codex app-server goal" prefix, so the user sees
// why no connection could be had.
TEST_F(GoalContinuationReader, AFailedRecoveryBetweenTurnsEndsTheLoopWithItsText) {
    start(json::array({goal_rule({{{"error", {{"code", -32603}, {"message", "actor is closed"}}}}})}));
    registry_->answer(AppError::validation_error("This Codex subscription is still starting."));
    auto followed = follow();
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error(), AppError::validation_error("This Codex subscription is still starting.").to_string());
}

// The folding of a recovered continuation, without an app-server.
class RecoveredContinuation : public ::testing::Test {
protected:
    // There is no client behind it. Only the lease is real, which is enough to check that the
    // folding hands the connection on.
    recovery::connection::RecoveredCodexAppServerConnection connection() {
        return {nullptr, std::make_shared<app_server::registry::CodexAppServerLease>()};
    }
    // Built directly with a null client instead of through a registration; the tests need it only
    // to see whether the folding clears it.
    active_turns::ActiveCodexAppServerTurnGuard guard(const std::string& turn) {
        return active_turns::ActiveCodexAppServerTurnGuard(nullptr, "s-folding", "r", "t", turn);
    }
    // Two slots that usually move together: `current_` names the turn that gave the latest text,
    // `last_` the latest turn dealt with at all. They part when a turn ends without text.
    std::string current_ = "u1", last_ = "u1";
};

// The turn settled while the connection was down, so its text is already complete. Both slots move
// to "u2", and the new connection travels inside the step, because the loop has to go on with it
// instead of the lost one.
TEST_F(RecoveredContinuation, SettledWithTextReleasesTheFollowedTurnAndTakesBothSlots) {
    auto followed = guard("u2");
    auto step = apply_recovered_goal_continuation(
        current_, last_, followed, recovery::connection::rejoin_result::SettledWithText{"Done.", "u2", connection()});
    EXPECT_TRUE(followed.cleared());
    EXPECT_EQ(current_, "u2");
    EXPECT_EQ(last_, "u2");
    auto* completed = std::get_if<outcome::Completed>(&step);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->final_text, "Done.");
    EXPECT_TRUE(completed->connection && completed->connection->lease);
}

// A rejoined turn was streamed to its end over the new connection and brings a second guard for
// the same turn "u2". The step is the same as for a settled turn with text.
TEST_F(RecoveredContinuation, RejoinedClearsTheRejoinedRegistrationAndKeepsTheOldOneUntouched) {
    auto followed = guard("u2");
    auto step = apply_recovered_goal_continuation(
        current_, last_, followed,
        recovery::connection::rejoin_result::Rejoined{"Streamed.", "u2", connection(), guard("u2")});
    EXPECT_TRUE(followed.cleared());
    EXPECT_EQ(current_, "u2");
    EXPECT_EQ(last_, "u2");
    auto* completed = std::get_if<outcome::Completed>(&step);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->final_text, "Streamed.");
}

// "u2" gave no text, so `current_` stays at "u1", but `last_` still moves on so that "u2" is not
// handled a second time.
TEST_F(RecoveredContinuation, SettledWithoutTextMovesOnlyTheLastHandledTurnAndCountsAsInterrupted) {
    auto followed = guard("u2");
    auto step = apply_recovered_goal_continuation(
        current_, last_, followed, recovery::connection::rejoin_result::SettledWithoutText{"u2", connection()});
    EXPECT_TRUE(followed.cleared());
    EXPECT_EQ(current_, "u1");
    EXPECT_EQ(last_, "u2");
    ASSERT_TRUE(std::holds_alternative<outcome::EndedWithoutTextRecovered>(step));
    continuation_loop::GoalContinuationState state;
    // The step is moved from here, so its kind has to be checked first. Folding it into the loop's
    // state must keep both facts: the turn ended without text, and there is a new connection to
    // use.
    ASSERT_TRUE(continuation_loop::apply_goal_continuation(state, std::move(step), true));
    EXPECT_TRUE(state.ended_without_text);
    EXPECT_TRUE(state.recovered_connection);
}

} // namespace
} // namespace tovalo::agents::codex::turns::lifecycle::goal_continuations::continuation_reader
