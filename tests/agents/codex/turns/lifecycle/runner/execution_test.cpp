// The turn runner against the scripted app-server: a new thread run to its
// end with the operation ledger in a real database, refusals before
// "turn/start" (a start already reserved, a thread owned by another session,
// an aborted run, a ledger that cannot say "sending"), the acceptance lock of
// the run's profile held only around the dispatch, what abandons a started
// turn (an abort right after "turn/start", a refused registration, a ledger
// that cannot say "accepted"; an abandon that cannot be queued is logged), a
// lost stream rejoined on a second process, a turn that ends with a terminal
// failure, and the remembered chat settings taken under the authority lock.
#include "agents/codex/turns/lifecycle/runner/execution.hpp"

#include "agents/codex/turns/lifecycle/lifecycle_testing.hpp"
#include "agents/codex/turns/lifecycle/recovery/rejoin_fixture.hpp"
#include "agents/codex/turns/lifecycle/runner/acceptance_lock.hpp"
#include "agents/codex/turns/lifecycle/thread_owners.hpp"
#include "agents/codex/turns/lifecycle/turn_start.hpp"
#include "agents/codex/turns/send/input_items.hpp"
#include "chat/chat_settings/remembered.hpp"
#include "chat/operation_ledger/repository.hpp"

#include <fmt/format.h>

#include <functional>

namespace tovalo::agents::codex::turns::lifecycle::runner {
namespace {

using namespace recovery::testing_support;
namespace remembered = commands::project::sessions::workspace::chat_settings::remembered;

// Records each call and whether the authority lock was held during it.
class RecordingRecorder final : public remembered::LastUsedChatSettingsRecorder {
public:
    platform::async::Task<void> record_last_used_chat_settings_under_authority(
        std::shared_ptr<platform::shell::AppHandle>, commands::project::sessions::ChatSettingsAuthorityGuard& authority,
        tovalo::runtime::SessionChatSettingsPair pair, db_utils::ChatSettingsScope scope) override {
        std::lock_guard lock(mutex);
        const bool free = commands::project::sessions::chat_settings_authority_lock().try_lock().has_value();
        calls.push_back({std::move(pair.model), std::move(pair.reasoning_effort), static_cast<bool>(authority) && !free});
        scopes.push_back(scope.debug_string());
        if (!profile.empty()) acceptance_free.push_back(chat_settings_acceptance_lock(profile)->try_lock().has_value());
        if (during) during();
        co_return;
    }
    struct Call {
        std::string model, effort;
        bool under_authority = false;
        bool operator==(const Call&) const = default;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    std::vector<std::string> scopes;
    // Whether the acceptance lock of `profile` was free during each call.
    std::string profile;
    std::vector<bool> acceptance_free;
    // Runs once the turn is registered and accepted, before it is read.
    std::function<void()> during;
};

json disabled_goals_rule() {
    return {{"method", "thread/goal/get"},
            {"actions", {{{"error", {{"code", -32600}, {"message", "goals feature is disabled"}}}}}}};
}
json paused_goal() {
    return {{"goal",
             {{"threadId", "t"}, {"objective", "ship it"}, {"status", "paused"}, {"tokenBudget", nullptr},
              {"tokensUsed", 0}, {"timeUsedSeconds", 0}, {"createdAt", 1}, {"updatedAt", 77}}}};
}
json done_turn(const std::string& id) { return {{"id", id}, {"status", "completed"}, {"items", json::array()}}; }
json thread_start_rule() {
    return {{"method", "thread/start"}, {"actions", {{{"reply", {{"thread", {{"id", "t"}}}}}}}}};
}
json thread_open_rule() {
    return {{"method", "thread/resume"},
            {"params", {{"threadId", "t"}, {"excludeTurns", true}}},
            {"actions", {{{"reply", {{"thread", {{"id", "t"}}}}}}}}};
}
json turn_start_rule(json after) {
    json actions = json::array({{{"reply", {{"turn", {{"id", "u1"}, {"status", "inProgress"}}}}}}});
    for (auto& a : after) actions.push_back(a);
    return {{"method", "turn/start"}, {"params", {{"threadId", "t"}}}, {"actions", std::move(actions)}};
}

class TurnExecution : public RejoinTest {
protected:
    void SetUp() override {
        // The program's profile ids are canonical: an accepted turn's pair is
        // remembered under its profile.
        layout_.runtime.storage_profile_id = "44444444-4444-4444-8444-444444444444";
        layout_.runtime.execution_profile_id = layout_.runtime.storage_profile_id;
        RejoinTest::SetUp();
        recorder_->profile = layout_.runtime.storage_profile_id;
        app_->manage<remembered::LastUsedChatSettingsRecorder>(recorder_);
    }
    void TearDown() override {
        chat::runs::registry::forget_aborted_run(run_id_);
        chat::runs::registry::cancel_chat_run_finalization(session_, run_id_);
        RejoinTest::TearDown();
    }
    void start(json rules) {
        json all = json::array({empty_saved_items_rule(), disabled_goals_rule(),
                                {{"method", "thread/goal/set"}, {"actions", {{{"reply", paused_goal()}}}}},
                                {{"method", "turn/interrupt"}, {"actions", {{{"reply", json::object()}}}}},
                                {{"method", "thread/read"}, {"actions", {{{"reply", {{"thread", {{"id", "t"}}}}}}}}},
                                resume_turns_rule(1, json::array({done_turn("u1")}))});
        for (auto& r : rules) all.insert(all.begin(), r);
        scenario(all);
        client_ = start_client();
        ASSERT_TRUE(client_);
        registry_->answer(client_);
    }
    CodexTurnContext context(std::string thread = "", std::optional<std::string> operation = std::nullopt) {
        CodexTurnContext c;
        c.session_id = session_;
        c.run_id = run_id_;
        c.thread_id = std::move(thread);
        c.operation_id = std::move(operation);
        c.request.text = "hello";
        for (auto& item : send::input_items::build_app_server_input_items("hello", std::nullopt, std::nullopt)) {
            c.request.input_items.push_back(item);
        }
        c.request.options.model = "gpt-5";
        c.request.options.effort = "high";
        c.runtime = layout_.runtime;
        c.client = client_;
        c.lease = std::make_shared<app_server::registry::CodexAppServerLease>();
        c.live = live();
        c.settings = settings_;
        return c;
    }
    lifecycle::runner::TurnExecution run(CodexTurnContext c) { return pumped(execute_turn(std::move(c))); }
    // Lets the running task go on, moving the caller's clock, until it ends.
    template <class Running>
    auto finish(Running& running) {
        EXPECT_TRUE(tovalo::testing::eventually([&] {
            if (running.done()) return true;
            caller_clock_->advance(std::chrono::milliseconds(5));
            return false;
        }));
        if (!running.done()) throw std::runtime_error("the run did not end; log so far:\n" + log());
        return running.take();
    }
    // The position of the first line with `method` the fake read; -1 when none.
    int first_received(const std::string& method) {
        int i = 0;
        for (const json& r : records()) {
            if (r["kind"] == "received" && r["message"].is_object() && r["message"].value("method", "") == method) return i;
            ++i;
        }
        return -1;
    }
    // Another writer marks the run finalizing while it waits for its
    // profile's acceptance lock, after its start was reserved: its
    // registration is refused.
    lifecycle::runner::TurnExecution run_finalized_while_starting() {
        // The registry keeps a profile's lock only while someone holds it.
        const auto held_lock = chat_settings_acceptance_lock(layout_.runtime.storage_profile_id);
        auto held = held_lock->try_lock();
        EXPECT_TRUE(held);
        auto running = tovalo::testing::start(*caller_, execute_turn(context()));
        EXPECT_TRUE(tovalo::testing::eventually(
            [&] { return turn_start::starting_codex_app_server_turn(session_).has_value(); }))
            << log();
        EXPECT_TRUE(chat::runs::registry::mark_chat_run_finalizing(session_, run_id_));
        held.reset();
        return finish(running);
    }
    void refuse_ledger_writes(const std::string& when) {
        for (const char* event : {"INSERT", "UPDATE"}) {
            ASSERT_TRUE(pool_->execute(fmt::format("CREATE TRIGGER refuse_ledger_{0} BEFORE {0} ON chat_operation_ledger "
                                                   "WHEN {1} BEGIN SELECT RAISE(ABORT, 'ledger refused'); END",
                                                   event, when)));
        }
    }
    void expect_started_turn_abandoned(const lifecycle::runner::TurnExecution& outcome, const std::string& text) {
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().turn_was_started());
        EXPECT_NE(outcome.error().message().find(text), std::string::npos) << outcome.error().message();
        EXPECT_EQ(received_count("turn/start"), 1);
        EXPECT_TRUE(tovalo::testing::eventually([&] { return received_count("turn/interrupt", {{"turnId", "u1"}}) >= 1; }))
            << log();
        EXPECT_FALSE(active_turns::active_codex_app_server_turn(session_));
        EXPECT_FALSE(turn_start::starting_codex_app_server_turn(session_));
    }
    void expect_refused_before_start(const lifecycle::runner::TurnExecution& outcome, const std::string& text) {
        ASSERT_FALSE(outcome);
        EXPECT_FALSE(outcome.error().turn_was_started());
        EXPECT_EQ(outcome.error().message(), text);
        EXPECT_EQ(received_count("turn/start"), 0);
    }

    std::shared_ptr<CodexAppServerClient> client_;
    std::shared_ptr<RecordingRecorder> recorder_ = std::make_shared<RecordingRecorder>();
};

TEST_F(TurnExecution, ANewThreadRunsToItsEndAndTheOperationIsAcceptedWithItsDigest) {
    start(json::array({thread_start_rule(), turn_start_rule(json::array({delta("u1", "Hi"), turn_completed("u1", "completed")}))}));
    auto c = context("", "op-1");
    const auto digest = send::input_items::codex_turn_request_input_digest(c.request);
    ASSERT_TRUE(digest);
    // What the ledger holds once the turn is accepted, before it is read.
    std::optional<chat::contracts::ChatOperationLedgerEntry> accepted;
    recorder_->during = [&] {
        auto loaded = chat::operation_ledger::repository::load_operation_ledger_entry(*settings_, session_, "op-1");
        if (loaded) accepted = *loaded;
    };
    auto outcome = run(std::move(c));
    ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << log();
    EXPECT_EQ(outcome->thread_id, "t");
    EXPECT_EQ(outcome->turn_id, "u1");
    EXPECT_TRUE(outcome->accepted_steer_operation_ids.empty());
    EXPECT_EQ(received_count("thread/start"), 1);
    EXPECT_EQ(received_count("turn/start"), 1);

    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, "sending");
    EXPECT_EQ(accepted->admission_input_digest, digest);
    ASSERT_TRUE(accepted->result);
    EXPECT_EQ(accepted->result->turn_id, "u1");
    // The turn answered: the message is sent, whatever follows in the run.
    auto entry = chat::operation_ledger::repository::load_operation_ledger_entry(*settings_, session_, "op-1");
    ASSERT_TRUE(entry) << entry.error();
    ASSERT_TRUE(*entry);
    EXPECT_EQ((*entry)->status, "sent");
    ASSERT_TRUE((*entry)->result);
    EXPECT_EQ((*entry)->result->status, chat::contracts::ChatSendStatus::Sent);
    EXPECT_EQ((*entry)->result->run_id, run_id_);
    EXPECT_EQ((*entry)->result->thread_id, "t");
    EXPECT_EQ((*entry)->result->turn_id, "u1");

    // Settled: nothing stays registered, reserved or owned.
    EXPECT_FALSE(active_turns::active_codex_app_server_turn(session_));
    EXPECT_FALSE(turn_start::starting_codex_app_server_turn(session_));
    EXPECT_FALSE(thread_owners::codex_thread_owner("t"));
    // The accepted pair is remembered under the authority lock, after the
    // acceptance lock was given back.
    std::lock_guard lock(recorder_->mutex);
    EXPECT_EQ(recorder_->calls, (std::vector<RecordingRecorder::Call>{{"gpt-5", "high", true}}));
    EXPECT_EQ(recorder_->acceptance_free, std::vector<bool>{true});
    // Under the scope of the profile whose catalog the pair belongs to.
    EXPECT_EQ(recorder_->scopes,
              std::vector<std::string>{"Codex(ProfileId(44444444-4444-4444-8444-444444444444))"});
}

TEST_F(TurnExecution, ALedgerThatCannotSaySendingStopsTheStartBeforeTurnStartIsWritten) {
    start(json::array({thread_start_rule(), turn_start_rule(json::array({turn_completed("u1", "completed")}))}));
    refuse_ledger_writes("1");
    auto outcome = run(context("", "op-1"));
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(outcome.error().turn_was_started());
    EXPECT_NE(outcome.error().message().find("ledger refused"), std::string::npos) << outcome.error().message();
    EXPECT_EQ(received_count("thread/start"), 1);
    EXPECT_EQ(received_count("turn/start"), 0);
    EXPECT_FALSE(turn_start::starting_codex_app_server_turn(session_));
    EXPECT_FALSE(thread_owners::codex_thread_owner("t"));
}

TEST_F(TurnExecution, AnotherProfilesAcceptanceLockDoesNotHoldTheStart) {
    start(json::array({thread_start_rule(), turn_start_rule(json::array({turn_completed("u1", "completed")}))}));
    // The registry keeps a profile's lock only while someone holds it.
    const auto other_lock = chat_settings_acceptance_lock("another-profile");
    auto other = other_lock->try_lock();
    ASSERT_TRUE(other);
    auto outcome = run(context());
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->turn_id, "u1");
}

// The run waits at its profile's acceptance lock with its start reserved and
// nothing written; aborted there, "turn/start" still goes out and the started
// turn is abandoned after its goal was paused.
TEST_F(TurnExecution, ARunAbortedRightAfterTurnStartAbandonsTheStartedTurn) {
    start(json::array({thread_start_rule(), turn_start_rule(json::array({delta("u1", "Hi")}))}));
    // The registry keeps a profile's lock only while someone holds it.
    const auto held_lock = chat_settings_acceptance_lock(layout_.runtime.storage_profile_id);
    auto held = held_lock->try_lock();
    ASSERT_TRUE(held);
    auto running = tovalo::testing::start(*caller_, execute_turn(context("", "op-1")));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return turn_start::starting_codex_app_server_turn(session_).has_value(); }))
        << log();
    EXPECT_FALSE(running.done());
    EXPECT_EQ(received_count("turn/start"), 0) << "one start of a profile at a time";
    chat::runs::registry::record_aborted_chat_run(run_id_);
    held.reset();
    auto outcome = finish(running);
    expect_started_turn_abandoned(outcome, "Codex app-server chat run was aborted.");
    const int paused = first_received("thread/goal/set");
    ASSERT_GE(paused, 0);
    EXPECT_LT(paused, first_received("turn/interrupt")) << "the goal is paused first";
}

TEST_F(TurnExecution, ARefusedRegistrationAbandonsTheTurnAndLogsOnlyAFailedAbandon) {
    start(json::array({thread_start_rule(), turn_start_rule(json::array({delta("u1", "Hi")}))}));
    auto outcome = run_finalized_while_starting();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().turn_was_started());
    EXPECT_EQ(outcome.error().message(),
              fmt::format("Refused to register Codex app-server turn '{}:u1' because its run is finalizing", run_id_));
    // The abandon is queued to the client before the run ends; the client
    // writes it on its own time.
    EXPECT_TRUE(tovalo::testing::eventually([&] { return received_count("turn/interrupt", {{"turnId", "u1"}}) == 1; }))
        << log();
    EXPECT_EQ(log().find("Could not abandon"), std::string::npos) << log();
    EXPECT_FALSE(turn_start::starting_codex_app_server_turn(session_));
    EXPECT_FALSE(active_turns::active_codex_app_server_turn(session_));
}

// The client's actor is gone between the answer to "turn/start" and the
// abandon of the refused turn: the abandon cannot be queued, and that is the
// one case the runner logs. The test plays the actor: it answers the
// client's commands itself.
TEST_F(TurnExecution, ARefusedRegistrationWhoseAbandonFailsLogsThatFailure) {
    auto actorless = std::make_shared<testing_support::QueuedCommandsClient>(layout_.runtime.storage_profile_id,
                                                                             layout_.runtime.execution_profile_id);
    auto c = context();
    c.client = actorless;
    auto running = tovalo::testing::start(*caller_, execute_turn(std::move(c)));
    std::optional<app_server::client::StartTurn> start;
    std::vector<std::string> asked;
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        auto command = actorless->queue().try_recv();
        if (!command) return false;
        if (auto* request = std::get_if<app_server::client::Request>(&*command)) {
            asked.push_back(request->method);
            json answer = request->method == "thread/start" ? json{{"thread", {{"id", "t"}}}} : json::object();
            request->reply.send(std::move(answer));
        } else if (auto* turn = std::get_if<app_server::client::StartTurn>(&*command)) {
            start.emplace(std::move(*turn));
        }
        return start.has_value();
    })) << log();
    EXPECT_EQ(asked, std::vector<std::string>{"thread/start"});
    EXPECT_EQ(start->thread_id, "t");
    ASSERT_TRUE(chat::runs::registry::mark_chat_run_finalizing(session_, run_id_));
    actorless->shared().parked_commands.reset();
    start->reply.send(app_server::client::CodexAppServerTurnStart{"t", "u1"});

    auto outcome = finish(running);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().turn_was_started());
    EXPECT_EQ(outcome.error().message(),
              fmt::format("Refused to register Codex app-server turn '{}:u1' because its run is finalizing", run_id_));
    EXPECT_NE(log().find("Could not abandon Codex app-server turn 't:u1' after registration failed: External service "
                         "error: Codex app-server actor is closed"),
              std::string::npos)
        << log();
    EXPECT_FALSE(turn_start::starting_codex_app_server_turn(session_)) << "the start reservation is given back";
    EXPECT_FALSE(active_turns::active_codex_app_server_turn(session_));
}

TEST_F(TurnExecution, ALedgerThatCannotSayAcceptedAbandonsTheStartedTurn) {
    start(json::array({thread_start_rule(), turn_start_rule(json::array({delta("u1", "Hi")}))}));
    refuse_ledger_writes("json_extract(NEW.result_json, '$.result.acceptedAt') IS NOT NULL");
    auto outcome = run(context("", "op-1"));
    expect_started_turn_abandoned(outcome, "ledger refused");
    std::lock_guard lock(recorder_->mutex);
    EXPECT_TRUE(recorder_->calls.empty()) << "nothing is remembered for a turn that was not accepted";
}

// Spawn 1 loses the stream mid-turn; the one recovery leases spawn 2, which
// rejoins the running turn and reads it to its end.
TEST_F(TurnExecution, ALostStreamIsRecoveredOnceOnASecondProcessThatRejoinsTheTurn) {
    start(json::array({thread_start_rule(), lost_turn_start_rule("u1"),
                       resume_turns_rule(2, json::array({{{"id", "u1"}, {"status", "inProgress"}, {"items", json::array()}}}),
                                         json::array({delta("u1", "lo"), turn_completed("u1", "completed")}))}));
    auto second = start_client();
    ASSERT_TRUE(second);
    {
        std::lock_guard lock(registry_->mutex);
        registry_->script.clear();
    }
    registry_->answer(second);
    auto outcome = run(context("", "op-1"));
    ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << log();
    EXPECT_EQ(outcome->thread_id, "t");
    EXPECT_EQ(outcome->turn_id, "u1");
    EXPECT_EQ(registry_->lease_count(), 1) << "exactly one recovery";
    const auto logged = log();
    const std::string rejoined = "Rejoined Codex app-server running turn 't:u1' after stream loss";
    const auto first = logged.find(rejoined);
    ASSERT_NE(first, std::string::npos) << logged;
    EXPECT_EQ(logged.find(rejoined, first + 1), std::string::npos) << logged;
    // The rejoin and the goal check after it read the thread on the second process.
    for (const json& r : records()) {
        if (r["kind"] == "received" && r["message"].value("method", "") == "thread/resume" &&
            r["message"]["params"].value("excludeTurns", true) == false) {
            EXPECT_EQ(r["spawn"], 2);
        }
    }
    EXPECT_FALSE(active_turns::active_codex_app_server_turn(session_));
}

TEST_F(TurnExecution, ARequestWithoutModelOrEffortLeavesTheRememberedSettingsAlone) {
    start(json::array({thread_start_rule(), turn_start_rule(json::array({turn_completed("u1", "completed")}))}));
    auto c = context();
    c.request.options.effort.reset();
    auto outcome = run(std::move(c));
    ASSERT_TRUE(outcome) << outcome.error().message();
    std::lock_guard lock(recorder_->mutex);
    EXPECT_TRUE(recorder_->calls.empty());
}

TEST_F(TurnExecution, ASecondStartWhileTheFirstIsStartingIsRefusedBeforeTurnStart) {
    start(json::array({thread_open_rule(), turn_start_rule(json::array({turn_completed("u1", "completed")}))}));
    // The first send of the run holds the session's start reservation.
    auto first = turn_start::claim_codex_app_server_turn_start(session_, run_id_, "t");
    ASSERT_TRUE(first) << first.error();
    expect_refused_before_start(run(context("t")),
                                fmt::format("A Codex app-server turn is already starting for run '{}' in session '{}'",
                                            run_id_, session_));
    EXPECT_FALSE(thread_owners::codex_thread_owner("t")) << "the claim is released with the refusal";
}

TEST_F(TurnExecution, AThreadOwnedByAnotherSessionIsRefusedBeforeTurnStart) {
    start(json::array({thread_open_rule(), turn_start_rule(json::array({turn_completed("u1", "completed")}))}));
    auto owner = thread_owners::try_claim_codex_thread_owner("t", "s-other", "run-other", std::nullopt);
    ASSERT_TRUE(owner) << owner.error();
    expect_refused_before_start(
        run(context("t")), "Codex thread 't' is already running for session 's-other'. Please wait or stop current run.");
}

TEST_F(TurnExecution, ARunAbortedBeforeTurnStartEndsWithTheAbortText) {
    start(json::array({thread_open_rule(), turn_start_rule(json::array({turn_completed("u1", "completed")}))}));
    chat::runs::registry::record_aborted_chat_run(run_id_);
    expect_refused_before_start(run(context("t")), "Codex app-server chat run was aborted.");
    EXPECT_EQ(received_count("thread/goal/set"), 1) << "the goal is paused first";
}

TEST_F(TurnExecution, ATerminalFailureEndsTheRunWithoutRecovery) {
    start(json::array(
        {thread_open_rule(),
         turn_start_rule(json::array({notify("turn/completed", {{"threadId", "t"},
                                                                {"turn", {{"id", "u1"},
                                                                          {"status", "failed"},
                                                                          {"error", {{"message", "model overloaded"}}}}}})}))}));
    auto outcome = run(context("t", "op-2"));
    ASSERT_FALSE(outcome);
    ASSERT_TRUE(outcome.error().turn_was_started());
    EXPECT_EQ(outcome.error().message(), "model overloaded");
    EXPECT_EQ(received_count("thread/resume", {{"excludeTurns", false}}), 0) << "no recovery was tried";
    EXPECT_EQ(registry_->lease_count(), 0);
    EXPECT_FALSE(active_turns::active_codex_app_server_turn(session_));
}

// The goal is no longer active, but the app-server started a continuation
// turn by itself: the run's result moves to it.
TEST_F(TurnExecution, AContinuationTurnThatAppearedBecomesTheRunsTurn) {
    json more = {{"id", "u2"}, {"status", "completed"}, {"items", json::array({agent_message("a-u2", "More.")})}};
    start(json::array({thread_start_rule(), turn_start_rule(json::array({turn_completed("u1", "completed")})),
                       {{"method", "thread/goal/get"}, {"actions", {{{"reply", paused_goal()}}}}},
                       resume_turns_rule(1, json::array({done_turn("u1"), more}))}));
    auto outcome = run(context("", "op-1"));
    ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << log();
    EXPECT_EQ(outcome->thread_id, "t");
    EXPECT_EQ(outcome->turn_id, "u2");
    EXPECT_EQ(registry_->lease_count(), 0);
    EXPECT_FALSE(active_turns::active_codex_app_server_turn(session_));
}

class GoalChecksAfterTheTurn : public TurnExecution {
protected:
    // How often the thread is read for a continuation after the run's turn,
    // when "thread/goal/get" is answered by `goal_actions`.
    int continuation_reads(json goal_actions) {
        start(json::array({thread_start_rule(), turn_start_rule(json::array({turn_completed("u1", "completed")})),
                           {{"method", "thread/goal/get"}, {"actions", std::move(goal_actions)}}}));
        auto outcome = run(context("", "op-1"));
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message()) << "\n" << log();
        if (outcome) EXPECT_EQ(outcome->turn_id, "u1");
        return received_count("thread/resume", {{"excludeTurns", false}});
    }
};

// The app-server continues a turn only for a goal: with goals disabled, or
// no goal on the thread, the run ends with its turn and nothing waits for a
// continuation; a goal that exists but is not active is still looked after.
TEST_F(GoalChecksAfterTheTurn, GoalsDisabledReadNothingMore) {
    EXPECT_EQ(continuation_reads({{{"error", {{"code", -32600}, {"message", "goals feature is disabled"}}}}}), 0);
}
TEST_F(GoalChecksAfterTheTurn, NoGoalReadsNothingMore) {
    EXPECT_EQ(continuation_reads({{{"reply", {{"goal", nullptr}}}}}), 0);
}
TEST_F(GoalChecksAfterTheTurn, AnInactiveGoalIsStillReadThreeTimes) {
    EXPECT_EQ(continuation_reads({{{"reply", paused_goal()}}}), 3);
}

// An app-server that died before it saved the end of an earlier turn still
// lists that turn as running. It is nobody's continuation: the run ends with
// its own turn and never waits for it, whether the listing holds the run's
// turn after it or lacks the run's turn altogether (a listing with no anchor
// cannot tell the run's turns from older ones).
class AnOlderTurnListedAsRunning : public TurnExecution, public ::testing::WithParamInterface<bool> {};

TEST_P(AnOlderTurnListedAsRunning, IsNoContinuation) {
    const json stale = {{"id", "u0"}, {"status", "inProgress"}, {"items", json::array()}};
    json listing = json::array({stale});
    if (GetParam()) listing.push_back(done_turn("u1"));
    start(json::array({thread_start_rule(), turn_start_rule(json::array({turn_completed("u1", "completed")})),
                       {{"method", "thread/goal/get"}, {"actions", {{{"reply", paused_goal()}}}}},
                       resume_turns_rule(1, std::move(listing))}));
    auto outcome = run(context("", "op-1"));
    ASSERT_TRUE(outcome) << outcome.error().message() << "\n" << log();
    EXPECT_EQ(outcome->turn_id, "u1");
    EXPECT_EQ(received_count("thread/resume", {{"excludeTurns", false}}), 3);
    EXPECT_EQ(received_count("turn/interrupt"), 0);
    EXPECT_FALSE(active_turns::active_codex_app_server_turn(session_));
}

INSTANTIATE_TEST_SUITE_P(Listings, AnOlderTurnListedAsRunning, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "BeforeTheRunsTurn" : "WithoutTheRunsTurn");
                         });

// A continuation the app-server lists as running but never says anything of
// is waited for only so long: then it is interrupted and the run ends. The
// run's own message, answered before, stays sent.
TEST_F(TurnExecution, AContinuationThatNeverSpeaksIsInterruptedAfterTheQuietBound) {
    const json silent = {{"id", "u2"}, {"status", "inProgress"}, {"items", json::array()}};
    start(json::array({thread_start_rule(), turn_start_rule(json::array({turn_completed("u1", "completed")})),
                       {{"method", "thread/goal/get"}, {"actions", {{{"reply", paused_goal()}}}}},
                       resume_turns_rule(1, json::array({done_turn("u1"), silent}))}));
    auto running = tovalo::testing::start(*caller_, execute_turn(context("", "op-1")));
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        auto active = active_turns::active_codex_app_server_turn(session_);
        if (active && active->turn_id == "u2") return true;
        if (running.done()) return true;
        caller_clock_->advance(std::chrono::milliseconds(5));
        return false;
    })) << log();
    ASSERT_FALSE(running.done()) << log();
    const auto sent = chat::operation_ledger::repository::load_operation_ledger_entry(*settings_, session_, "op-1");
    ASSERT_TRUE(sent && *sent) << log();
    EXPECT_EQ((*sent)->status, "sent") << "the run's own turn completed";
    // Time passes in large steps from here: the reader's bound, whenever it
    // started counting, runs out.
    int steps = 0;
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        if (running.done()) return true;
        caller_clock_->advance(std::chrono::seconds(30));
        ++steps;
        return false;
    })) << log();
    EXPECT_GE(steps * std::chrono::seconds(30), recovery::connection::kRejoinedTurnQuietBound) << "it ended before its bound";
    auto outcome = running.take();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().turn_was_started());
    EXPECT_TRUE(tovalo::testing::eventually([&] { return received_count("turn/interrupt", {{"turnId", "u2"}}) == 1; }))
        << log();
    EXPECT_FALSE(active_turns::active_codex_app_server_turn(session_));
    const auto after = chat::operation_ledger::repository::load_operation_ledger_entry(*settings_, session_, "op-1");
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->status, "sent");
}

} // namespace
} // namespace tovalo::agents::codex::turns::lifecycle::runner
