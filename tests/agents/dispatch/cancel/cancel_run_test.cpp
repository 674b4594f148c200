// Stopping a run through the agent dispatch, path by path, and what each path
// leaves behind: live Claude runs (with a real host of the fake Claude
// runtime), the chat run registry and its abort marks, and Codex turns whose
// control channel the test holds (answering, refusing, dropping the reply,
// never answering, closed or full), whose goal and abandon requests reach the
// scripted fake app-server. Every bound runs on the caller's manual clock.
#include "agents/dispatch/cancel/cancel_run.hpp"

#include "agents/claude/run/runs.hpp"
#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "agents/claude/runtime/process.hpp"
#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/types/turn_requests.hpp"
#include "agents/codex/turns/lifecycle/recovery/scripted_leases.hpp"
#include "agents/codex/turns/lifecycle/turn_registration.hpp"
#include "agents/dispatch/scripted_codex_turns.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <thread>

namespace tovalo::agents::dispatch::cancel {
namespace {

using namespace codex::app_server::testing_support;
using codex::turns::lifecycle::active_turns::TurnControl;
using codex::turns::lifecycle::active_turns::TurnControlReceiver;
using codex::turns::lifecycle::active_turns::TurnControlSender;
using codex::turns::lifecycle::recovery::testing_support::ScriptedLeases;
using codex::turns::lifecycle::recovery::testing_support::goal_pause_rules;
using InterruptReply = platform::async::OneshotSender<std::expected<void, std::string>>;
namespace chat_runs = chat::runs::registry;
namespace control = codex::app_server::types::turn_requests::turn_control;

// Starts cancellations in the background and plays everyone they talk to. Two manual clocks are
// kept apart: `caller_clock_` drives the waits and time limits of the cancellation, `run_clock_`
// only dates the chat runs. A test can therefore age a run without bringing any time limit closer.
class CancelRunTest : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        claude::run::RUNS().clear();
        // Makes `updated_at` of the chat runs follow `run_clock_`, so a test can tell a refreshed
        // run from an untouched one.
        platform::async::Runtime::set_global_clock_for_tests(run_clock_);
        app_->manage<codex::app_server::registry::CodexAppServerRegistry>(leases_);
        // The tests search the captured log for the warnings that tell one failure path from
        // another.
        platform::log::capture_start();
    }
    void TearDown() override {
        // No cancellation outlives the test: closed readers and a moving clock end every one.
        readers_.clear();
        // Must come before the global tables are emptied, since a cancellation still running could
        // read or change them.
        for (const auto& started : started_) EXPECT_TRUE(pump_until_done(started)) << "a cancellation did not end";
        (void)platform::log::capture_take();
        claude::run::RUNS().clear();
        for (auto& host : hosts_) (void)tovalo::testing::run(*caller_, host->shutdown());
        end_runs();
        // The registry is shared by the whole process, so only runs of this test's session are
        // finished.
        for (const auto& run : chat_runs::list_active_chat_runs()) {
            if (run.app_session_id == session_) chat_runs::finish_chat_run(run.app_session_id, run.run_id);
        }
        // An abort mark outlives its run, so the mark of every id ever begun is removed, including
        // runs that ended long before.
        for (const auto& run : runs_) chat_runs::forget_aborted_run(run);
        platform::async::Runtime::set_global_clock_for_tests(nullptr);
        // The leases share ownership of the client, so it is let go here before the base fixture
        // takes down the fake behind it.
        leases_->client.reset();
        FakeClientTest::TearDown();
    }

    // The fake answers the goal pause of "t1" with a goal, that of "t-none"
    // with "no goal exists", and the abandon ("turn/interrupt") with success.
    void start_fake() {
        // The rules are set before the client starts. Tests that expect no Codex contact leave out
        // start_fake() altogether.
        scenario(goal_pause_rules());
        leases_->client = start_client();
        ASSERT_TRUE(leases_->client);
    }

    // The session's active chat run; its id.
    std::string begin_run() {
        auto guard = chat_runs::begin_chat_run_guard(session_);
        EXPECT_TRUE(guard.has_value());
        if (!guard) return {};
        std::string id = guard->run_id();
        runs_.push_back(id);
        run_guards_.push_back(std::make_unique<chat_runs::ChatRunGuard>(std::move(*guard)));
        return id;
    }
    // The session's runs end; its tracked turn goes first, as it would keep its run.
    void end_runs() {
        turns_->remove(session_);
        // Destroying the guards ends the runs. `runs_` keeps the ids, because TearDown still has
        // to clear their marks.
        run_guards_.clear();
    }
    // Empty when the session has no active run, so comparing two readings also notices a run that
    // vanished.
    std::optional<std::int64_t> updated_at() {
        auto run = chat_runs::peek_active_chat_run(session_);
        return run ? std::optional(run->updated_at) : std::nullopt;
    }

    // The run's Codex turn "t1:u1" (or on `thread`), tracked; the test holds its reader's end.
    TurnControlReceiver& track_turn(const std::string& run, const std::string& thread = "t1") {
        auto [sender, receiver] = platform::async::channel<TurnControl>(
            codex::turns::lifecycle::active_turns::kTurnControlCapacity);
        dispatch::testing_support::ActiveCodexAppServerTurn record;
        record.run_id = run;
        record.thread_id = thread;
        record.turn_id = "u1";
        record.runtime = layout_.runtime;
        record.control = std::make_shared<TurnControlSender>(std::move(sender));
        turns_->put(session_, std::move(record));
        readers_.push_back(std::move(receiver));
        return readers_.back();
    }
    // The next interrupt the reader is asked for, its reply slot.
    InterruptReply next_interrupt(TurnControlReceiver& reader) {
        auto taken = tovalo::testing::run(*rt_, reader.recv());
        if (!taken) throw std::runtime_error("no control arrived");
        auto* interrupt = std::get_if<control::Interrupt>(&taken->value);
        if (!interrupt) throw std::runtime_error("the control was no interrupt");
        return std::move(interrupt->reply);
    }

    // Returns at once with the cancellation running. The handle is also kept in `started_`, so
    // TearDown can see it through even if the test gives up early.
    tovalo::testing::Started<CancelRunOutcome> cancel(const std::string& run) {
        auto started = tovalo::testing::start(*caller_, cancel_run(app_, session_, run));
        started_.push_back(started);
        return started;
    }
    // Waits until the cancellation sleeps on the caller's clock, then moves it on.
    void advance(std::chrono::milliseconds by) {
        ASSERT_TRUE(tovalo::testing::eventually([&] { return caller_->manual_sleepers() >= 1; }));
        caller_clock_->advance(by);
    }

    // Moves the caller's clock on in steps until `done` holds; false after 2000 steps.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds step = 25ms) {
        // With the default step this covers 2000 x 25 ms = 50 s of manual time, more than the 45 s
        // startup limit. The short real sleep gives the runtime's tasks a chance to react to each
        // step.
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            caller_clock_->advance(step);
            std::this_thread::sleep_for(2ms);
        }
        return done();
    }
    bool pump_until_done(const tovalo::testing::Started<CancelRunOutcome>& cancelled) {
        return pump_until([&] { return cancelled.done(); });
    }

    std::vector<json> requests(const std::string& method) { return received_params(method); }
    // Only peeks, so the captured text is still there for the next check.
    std::string log() { return platform::log::capture_peek(); }

    // A real process of the fake runtime with no rules. Returns null after a recorded failure;
    // otherwise the host is also kept for TearDown to shut down.
    std::shared_ptr<claude::runtime::process::ClaudeHost> spawn_host() {
        // Set before the spawn, so the host starts with it.
        claude_.host_scenario({{"rules", json::array()}});
        auto paths = claude::runtime::paths::ClaudePaths::resolve(*app_);
        EXPECT_TRUE(paths);
        claude::runtime::process::ClaudeHostOptions options;
        options.runtime = caller_.get();
        auto spawned = tovalo::testing::run(
            *caller_, claude::runtime::process::ClaudeHost::spawn(*paths, claude::runtime::accounts::ClaudeHome::default_home(),
                                                                   options));
        EXPECT_TRUE(spawned) << spawned.error().to_string();
        if (!spawned) return nullptr;
        hosts_.push_back(spawned->host);
        return spawned->host;
    }
    // Makes the run the session's live Claude run, replacing an earlier one. The test keeps the
    // task's side: `abort` shows whether a stop was asked for, and `ended` reports the end, or a
    // lost task when it is dropped unsent.
    claude::run::ActiveRunParts live_claude_run(const std::string& run,
                                                std::shared_ptr<claude::runtime::process::ClaudeHost> host = nullptr) {
        auto parts = claude::run::make_active_run({run, "native-1", "account-1", "opus", "default", std::move(host)});
        claude::run::RUNS().insert(session_, parts.run);
        return parts;
    }

    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path() / "app");
    std::shared_ptr<ScriptedLeases> leases_ = std::make_shared<ScriptedLeases>();
    std::shared_ptr<dispatch::testing_support::ScriptedCodexTurns> turns_ =
        std::make_shared<dispatch::testing_support::ScriptedCodexTurns>();
    dispatch::testing_support::InstalledCodexTurns installed_{turns_};
    // The wall clock the chat runs are dated with.
    std::shared_ptr<platform::async::ManualClock> run_clock_ = std::make_shared<platform::async::ManualClock>();
    // Built from the directories of `app_`, which therefore has to be declared earlier.
    tovalo::testing::FakeClaudeRuntime claude_{app_->directories().resources, dir_.path() / "claude-fake"};
    // Unique for each test, because the chat run registry and its marks are shared by the process.
    const std::string session_ = "s-" + utils::ids::new_v4_uuid();
    std::vector<std::string> runs_;
    std::vector<std::unique_ptr<chat_runs::ChatRunGuard>> run_guards_;
    // A deque, because track_turn() hands out references into it and a deque's push_back leaves
    // earlier ones valid. A vector could move the readers away.
    std::deque<TurnControlReceiver> readers_;
    std::vector<std::shared_ptr<claude::runtime::process::ClaudeHost>> hosts_;
    std::vector<tovalo::testing::Started<CancelRunOutcome>> started_;
    // The abandons the fake had read before the current case.
    std::size_t abandons_ = 0;
};

TEST_F(CancelRunTest, ARunThatIsNotTheActiveOneHasNothingLeftToCancel) {
    // The session has no run at all. An outcome of true means nothing of that run is left to stop,
    // so it covers this case as well.
    auto none = cancel("run-x");
    ASSERT_TRUE(none.wait());
    EXPECT_EQ(none.take(), CancelRunOutcome(true));

    const auto active = begin_run();
    const auto before = updated_at();
    // Now the session has a run, but not the one named. The active run must come out of it
    // unmarked and unchanged.
    auto other = cancel("run-x");
    ASSERT_TRUE(other.wait());
    EXPECT_EQ(other.take(), CancelRunOutcome(true));
    EXPECT_FALSE(chat_runs::is_aborted_run("run-x"));
    EXPECT_FALSE(chat_runs::is_aborted_run(active));
    EXPECT_EQ(chat_runs::active_chat_run_id(session_), active);
    EXPECT_EQ(updated_at(), before);
    // No lease was even tried, so Codex was not involved.
    EXPECT_EQ(leases_->attempt_count(), 0);
}

TEST_F(CancelRunTest, ClaudeRunsAreAskedFirst) {
    const auto run = begin_run();
    {
        // Another run of the session is live: nothing is done, whatever the chat run registry says.
        auto parts = live_claude_run("claude-other");
        auto other = cancel(run);
        ASSERT_TRUE(other.wait());
        // False, not true: the session is busy with a run other than the one to be stopped, so the
        // request did not apply.
        EXPECT_EQ(other.take(), CancelRunOutcome(false));
        EXPECT_FALSE(parts.abort.borrow());
        EXPECT_FALSE(chat_runs::is_aborted_run(run));
    }
    {
        // The run ends by itself once asked: its host is not stopped, its records are its own to clear.
        auto host = spawn_host();
        ASSERT_TRUE(host);
        // Takes the place of "claude-other" in the table. Both registries now name the same run.
        auto parts = live_claude_run(run, host);
        auto ended = cancel(run);
        // The stop is requested through the abort flag, and the cancellation then waits for the
        // task to react.
        ASSERT_TRUE(tovalo::testing::eventually([&] { return parts.abort.borrow(); }));
        EXPECT_FALSE(ended.done()) << "waited for the run to end";
        // Plays the task ending in good order, which leaves nothing for the cancellation to clean
        // up.
        parts.ended.send(true);
        ASSERT_TRUE(ended.wait());
        EXPECT_EQ(ended.take(), CancelRunOutcome(true));
        EXPECT_TRUE(host->is_alive());
        // Still listed here: a task that reports its own end also removes its own entries.
        EXPECT_NE(claude::run::RUNS().find(session_), nullptr);
        EXPECT_EQ(chat_runs::active_chat_run_id(session_), run);
        EXPECT_FALSE(chat_runs::is_aborted_run(run));
    }
    EXPECT_EQ(leases_->attempt_count(), 0);
}

TEST_F(CancelRunTest, AClaudeRunWhoseTaskIsGoneIsStoppedAndCleanedUpHere) {
    {
        // Its host cannot be stopped: the error's text, and the run stays.
        const auto run = begin_run();
        auto host = spawn_host();
        ASSERT_TRUE(host);
        auto parts = live_claude_run(run, host);
        // In force until the end of this block, so the same host can still be shut down in
        // TearDown.
        claude::runtime::process::ScopedClaudeHostStopFailureForTests stuck("the host would not stop");
        auto cancelled = cancel(run);
        // The abort must be seen first. The block below then destroys `ended` without sending,
        // which is what a vanished task looks like to the waiting cancellation.
        ASSERT_TRUE(tovalo::testing::eventually([&] { return parts.abort.borrow(); }));
        { auto gone = std::move(parts.ended); }
        ASSERT_TRUE(cancelled.wait());
        const auto outcome = cancelled.take();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_NE(outcome.error().find("the host would not stop"), std::string::npos) << outcome.error();
        EXPECT_TRUE(host->is_alive());
        // A host that is still alive keeps its run registered, so the session does not look free
        // while the process goes on.
        EXPECT_EQ(claude::run::RUNS().find(session_), parts.run);
        EXPECT_EQ(chat_runs::active_chat_run_id(session_), run);
    }
    // The failed stop left everything in place, so both registries are emptied by hand before the
    // next case.
    claude::run::RUNS().clear();
    end_runs();
    {
        const auto run = begin_run();
        auto host = spawn_host();
        ASSERT_TRUE(host);
        auto parts = live_claude_run(run, host);
        auto cancelled = cancel(run);
        ASSERT_TRUE(tovalo::testing::eventually([&] { return parts.abort.borrow(); }));
        { auto gone = std::move(parts.ended); }
        ASSERT_TRUE(cancelled.wait());
        EXPECT_EQ(cancelled.take(), CancelRunOutcome(true));
        // With the task gone, the cancellation does its work: it stops the host, removes the
        // Claude run and finishes the chat run.
        EXPECT_FALSE(host->is_alive());
        EXPECT_EQ(claude::run::RUNS().find(session_), nullptr);
        EXPECT_EQ(chat_runs::active_chat_run_id(session_), std::nullopt);
    }
    {
        // A newer run took the session's place meanwhile: its entry stays.
        auto parts = live_claude_run("claude-1");
        auto cancelled = cancel("claude-1");
        ASSERT_TRUE(tovalo::testing::eventually([&] { return parts.abort.borrow(); }));
        // Replaces the entry while the first cancellation is still waiting for "claude-1".
        auto newer = live_claude_run("claude-2");
        { auto gone = std::move(parts.ended); }
        ASSERT_TRUE(cancelled.wait());
        EXPECT_EQ(cancelled.take(), CancelRunOutcome(true));
        ASSERT_NE(claude::run::RUNS().find(session_), nullptr);
        // The clean-up removes an entry only if it is still the run being cancelled, not simply
        // whatever the session holds.
        EXPECT_EQ(claude::run::RUNS().find(session_)->run_id, "claude-2");
    }
}

TEST_F(CancelRunTest, ATrackedTurnHasItsGoalPausedAndIsInterruptedThroughItsReader) {
    start_fake();
    const auto run = begin_run();
    auto& reader = track_turn(run, "t-none");
    // Ages the run by 5 s, so that a refresh gives a different `updated_at` from the one it began
    // with.
    run_clock_->advance(5s);
    auto cancelled = cancel(run);
    // A thread without a goal goes on at once: the interrupt arrives without the clock moving.
    auto reply = next_interrupt(reader);
    // The mark is already set when the interrupt arrives, so it comes first and not as a result of
    // the answer.
    EXPECT_TRUE(chat_runs::is_aborted_run(run));
    // An empty value is success: the turn accepted the interrupt.
    reply.send({});
    ASSERT_TRUE(cancelled.wait());
    EXPECT_EQ(cancelled.take(), CancelRunOutcome(true));
    EXPECT_EQ(requests("thread/goal/set"), (std::vector<json>{{{"threadId", "t-none"}, {"status", "paused"}}}));
    EXPECT_TRUE(requests("turn/interrupt").empty()) << "no abandon";
    // Settled: the run is refreshed and stays the session's until its turn ends.
    EXPECT_EQ(chat_runs::active_chat_run_id(session_), run);
    // Equal to the clock's present time, hence later than the run's beginning by the 5 s added
    // above.
    EXPECT_EQ(updated_at(), chat_runs::chat_run_clock_ms());
    EXPECT_TRUE(chat_runs::is_aborted_run(run));
    // No time limit is left asleep once the cancellation has ended.
    EXPECT_EQ(caller_->manual_sleepers(), 0u);
}

// Five ways for an interrupt to fail, each with its own message in the log but the same result:
// one direct "turn/interrupt" request for the turn, and a successful cancellation.
TEST_F(CancelRunTest, EveryInterruptFailureFallsBackToAbandoningTheTurn) {
    start_fake();
    const auto nothing = [](TurnControlReceiver&) {};
    // One way of failing. `before` prepares the channel, the cancellation starts, then `reader`
    // plays the turn's side.
    struct Case {
        std::string name;
        std::function<void(TurnControlReceiver&)> before;  // the cancellation starts after it
        std::function<void(TurnControlReceiver&)> reader;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"refused", nothing,
         [&](TurnControlReceiver& reader) {
             next_interrupt(reader).send(std::unexpected(std::string("turn/interrupt failed: no such turn")));
         },
         "turn/interrupt failed: no such turn"},
        {"reply dropped", nothing, [&](TurnControlReceiver& reader) { (void)next_interrupt(reader); },
         "Active Codex app-server turn 'u1' closed before interrupt was accepted"},
        {"never answered", nothing,
         [&](TurnControlReceiver& reader) {
             // Kept alive on purpose. Letting the slot go would turn this into the case of the
             // dropped reply.
             auto held = next_interrupt(reader);
             // 7999 ms leave the wait 1 ms short of its 8 s; the single millisecond below
             // completes it.
             advance(7999ms);
             EXPECT_TRUE(tovalo::testing::still_asleep_within(*caller_, 1ms)) << "not before the bound";
             EXPECT_EQ(requests("turn/interrupt").size(), abandons_);
             caller_clock_->advance(1ms);
             // Waited for here, while `held` still exists, so the abandon can only come from the
             // time limit and not from the slot being dropped on return.
             ASSERT_TRUE(tovalo::testing::eventually([&] { return requests("turn/interrupt").size() > abandons_; }));
         },
         "Codex app-server turn/interrupt timed out after 8 seconds"},
        {"channel closed", [](TurnControlReceiver& reader) { reader.close(); }, nothing,
         fmt::format("Active Codex app-server turn 'u1' for session '{}' is no longer accepting interrupts", session_)},
        {"queue full",
         [&](TurnControlReceiver&) {
             auto sender = turns_->active_codex_app_server_turn(session_)->control;
             // Fills the queue to its capacity with other controls that nobody reads, so the
             // interrupt finds no room.
             for (std::size_t i = 0; i < codex::turns::lifecycle::active_turns::kTurnControlCapacity; ++i) {
                 ASSERT_TRUE(sender->try_send(TurnControl{control::TerminalStatus{}}));
             }
             // A shutting-down app-server counts as paused: no request, so the
             // wait for room is the only thing asleep on the clock.
             leases_->script = {AppError::application_error("Codex is unavailable while Tovalo is shutting down.")};
         },
         [&](TurnControlReceiver&) {
             // The same 8 s limit as for an unanswered interrupt, but spent waiting for room in
             // the queue: 7999 ms pass without effect, then 1 ms ends it.
             advance(7999ms);
             EXPECT_TRUE(tovalo::testing::still_asleep_within(*caller_, 1ms)) << "not before the bound";
             EXPECT_EQ(requests("turn/interrupt").size(), abandons_);
             caller_clock_->advance(1ms);
         },
         "Codex app-server turn/interrupt queue timed out after 8 seconds"},
    };
    for (const auto& c : cases) {
        // Names the case in any failure message from the loop. The log is drained next, so a case
        // cannot pass on the warning of an earlier one.
        SCOPED_TRACE(c.name);
        (void)platform::log::capture_drain();
        const auto run = begin_run();
        auto& reader = track_turn(run);
        c.before(reader);
        // Read just before the cancellation starts, after `before` has run.
        abandons_ = requests("turn/interrupt").size();
        auto cancelled = cancel(run);
        c.reader(reader);
        ASSERT_TRUE(cancelled.wait());
        // The abandon went through, so the caller is told the run was stopped; the failed
        // interrupt appears only in the log.
        EXPECT_EQ(cancelled.take(), CancelRunOutcome(true));
        ASSERT_TRUE(tovalo::testing::eventually([&] { return requests("turn/interrupt").size() == abandons_ + 1; }));
        const auto sent = requests("turn/interrupt");
        // The request names the tracked thread and turn, so only that turn is abandoned.
        EXPECT_EQ(sent.back(), (json{{"threadId", "t1"}, {"turnId", "u1"}}));
        EXPECT_NE(log().find(fmt::format("Codex app-server turn interrupt failed for session '{}': {}", session_, c.error)),
                  std::string::npos)
            << log();
        EXPECT_NE(log().find(fmt::format("Codex app-server turn 'u1' for session '{}' did not accept interrupt; "
                                         "abandoning it directly",
                                         session_)),
                  std::string::npos);
        // Settled as stopping: the turn's own end finishes the run.
        EXPECT_EQ(chat_runs::active_chat_run_id(session_), run);
        // Ends the run and its tracked turn, so the next case begins with a free session.
        end_runs();
    }
}

TEST_F(CancelRunTest, WhenAbandoningFailsTooBothCausesAreNamedAndTheRunStays) {
    start_fake();
    const auto run = begin_run();
    auto& reader = track_turn(run);
    const auto before = updated_at();
    // Would show in `updated_at` if the failed stop refreshed the run.
    run_clock_->advance(5s);
    // The goal pause takes the first lease, the abandon the second.
    leases_->script = {std::nullopt, AppError::external_service_error("codex app-server exited")};
    auto cancelled = cancel(run);
    // The refusal sends the cancellation to its fallback, where the scripted lease error is
    // waiting.
    next_interrupt(reader).send(std::unexpected(std::string("turn/interrupt failed: busy")));
    ASSERT_TRUE(cancelled.wait());
    EXPECT_EQ(cancelled.take(),
              CancelRunOutcome(std::unexpected(std::string(
                  "Failed to stop Codex app-server turn 't1:u1': interrupt failed: turn/interrupt failed: busy; "
                  "fallback abandon failed: External service error: codex app-server exited"))));
    EXPECT_NE(log().find("Failed to abandon Codex app-server turn 't1:u1' after interrupt failure: External service "
                         "error: codex app-server exited"),
              std::string::npos);
    EXPECT_EQ(chat_runs::active_chat_run_id(session_), run);
    // The run clock has moved 5 s since, so an unchanged value means no refresh took place.
    EXPECT_EQ(updated_at(), before) << "not touched";
    // The mark stays even though the stop failed, unlike after a goal pause that fails for good,
    // which takes it back.
    EXPECT_TRUE(chat_runs::is_aborted_run(run));

    // Another run is the session's by the time the stop ends: nothing is left to cancel.
    end_runs();
    const auto second = begin_run();
    auto& second_reader = track_turn(second);
    leases_->script = {std::nullopt, AppError::external_service_error("codex app-server exited")};
    auto replaced = cancel(second);
    // Holding the reply keeps the cancellation waiting while the session's run is exchanged below.
    auto reply = next_interrupt(second_reader);
    end_runs();
    begin_run();
    // Lets the interrupt fail only now, and the abandon after it. Both fail as before, yet the
    // outcome is true because the cancelled run is no longer the session's.
    reply.send(std::unexpected(std::string("turn/interrupt failed: busy")));
    ASSERT_TRUE(replaced.wait());
    EXPECT_EQ(replaced.take(), CancelRunOutcome(true));
}

TEST_F(CancelRunTest, AGoalPauseIsRetriedUntilItSettlesAndALastingFailureWithdrawsTheAbort) {
    start_fake();
    {
        const auto unreachable = AppError::external_service_error("codex app-server initialize timed out after 30 seconds");
        // Enough failures to see which ones are logged. At 250 ms between attempts they take 20 x
        // 250 ms = 5 s on the manual clock.
        constexpr int kFailures = 20;
        for (int i = 0; i < kFailures; ++i) leases_->script.push_back(unreachable);
        const auto run = begin_run();
        auto& reader = track_turn(run);
        auto cancelled = cancel(run);
        for (int attempt = 1; attempt <= kFailures; ++attempt) {
            // Exactly one sleeper: the pause between attempts is all that waits on this clock.
            ASSERT_TRUE(tovalo::testing::eventually([&] { return caller_->manual_sleepers() == 1; })) << attempt;
            EXPECT_EQ(leases_->attempt_count(), attempt);
            // 249 ms bring no new attempt, and the next millisecond does, which pins the pause at
            // 250 ms.
            caller_clock_->advance(249ms);
            EXPECT_EQ(leases_->attempt_count(), attempt);
            caller_clock_->advance(1ms);
            ASSERT_TRUE(tovalo::testing::eventually([&] { return leases_->attempt_count() > attempt; })) << attempt;
        }
        // Attempt 21 finds the script used up and reaches the fake, which accepts the pause. Only
        // then is the interrupt sent.
        next_interrupt(reader).send({});
        ASSERT_TRUE(cancelled.wait());
        EXPECT_EQ(cancelled.take(), CancelRunOutcome(true));
        std::vector<int> warned;
        const auto text = log();
        // Ends right before the attempt number, so stoi() can read the digits that follow each
        // match.
        const std::string prefix = "Failed to pause goal for aborted run '" + run + "' on thread 't1' (attempt ";
        for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
            warned.push_back(std::stoi(text.substr(at + prefix.size())));
        }
        // The first failure and every tenth are logged, so a long outage does not fill the log: 1,
        // 10 and 20 out of 20.
        EXPECT_EQ(warned, (std::vector<int>{1, 10, 20}));
        end_runs();
    }
    {
        const auto run = begin_run();
        auto& reader = track_turn(run);
        const auto before = updated_at();
        run_clock_->advance(5s);
        // A validation error is treated as lasting: the cancellation ends without a retry and
        // without the clock moving.
        leases_->script = {AppError::validation_error("Select a Codex profile before using Codex.")};
        auto cancelled = cancel(run);
        ASSERT_TRUE(cancelled.wait());
        EXPECT_EQ(cancelled.take(),
                  CancelRunOutcome(std::unexpected(fmt::format(
                      "Failed to pause Codex app-server goal for run '{}' on thread 't1'; the authoritative run is "
                      "continuing: Validation error: Select a Codex profile before using Codex.",
                      run))));
        // The run goes on, so its mark is taken back; a mark left behind would still count the run
        // as aborted.
        EXPECT_FALSE(chat_runs::is_aborted_run(run));
        EXPECT_EQ(chat_runs::active_chat_run_id(session_), run);
        EXPECT_EQ(updated_at(), before);
        EXPECT_FALSE(reader.try_recv()) << "the turn was not interrupted";
    }
}

TEST_F(CancelRunTest, ARunStillStartingIsWaitedForUntilItsTurnIsTracked) {
    start_fake();
    // Active in the registry but without a tracked turn, which is what a run looks like while it
    // is starting.
    const auto run = begin_run();
    run_clock_->advance(5s);
    auto cancelled = cancel(run);
    // Two seconds of waiting with no turn to interrupt. The call first waits for the cancellation
    // to fall asleep, so its wait has certainly begun.
    advance(2000ms);
    EXPECT_NE(log().find(fmt::format("Active Codex run '{}' for session '{}' is not attached to a tracked app-server "
                                     "turn; waiting for startup cancellation acknowledgement",
                                     run, session_)),
              std::string::npos);
    // Touched when the wait began.
    EXPECT_EQ(updated_at(), chat_runs::chat_run_clock_ms());
    EXPECT_FALSE(cancelled.done());
    // Its turn is tracked two seconds later: the normal stop follows.
    auto& reader = track_turn(run);
    std::optional<TurnControl> asked;
    // The clock has to keep moving for the wait to notice the new turn. The control is stored
    // inside the condition, because try_recv() takes it off the channel and it could not be read
    // again.
    ASSERT_TRUE(pump_until([&] { return (asked = reader.try_recv()).has_value(); }));
    auto* interrupt = std::get_if<control::Interrupt>(&asked->value);
    ASSERT_NE(interrupt, nullptr);
    interrupt->reply.send({});
    ASSERT_TRUE(cancelled.wait());
    EXPECT_EQ(cancelled.take(), CancelRunOutcome(true));
    // One pause request in all: nothing was sent to pause the goal while the run was starting.
    EXPECT_EQ(requests("thread/goal/set").size(), 1u);
}

// Three ways out of the wait, none of which has a turn to interrupt. start_fake() is not called,
// as no case should need Codex.
TEST_F(CancelRunTest, TheStartupWaitEndsWithTheRunTheMarkOrTheBound) {
    {
        // The run left the registry: nothing is left to cancel.
        const auto run = begin_run();
        auto cancelled = cancel(run);
        // Makes sure the wait has begun before the run ends, otherwise the earlier check for an
        // active run could answer instead.
        advance(25ms);
        end_runs();
        ASSERT_TRUE(pump_until_done(cancelled));
        EXPECT_EQ(cancelled.take(), CancelRunOutcome(true));
    }
    {
        // The start-up consumed the mark, but the run goes on.
        const auto run = begin_run();
        auto cancelled = cancel(run);
        advance(25ms);
        // Plays a start-up that took note of the mark and cleared it. As the run is still active,
        // the cancellation can no longer tell that it will stop, and reports an error.
        chat_runs::forget_aborted_run(run);
        ASSERT_TRUE(pump_until_done(cancelled));
        EXPECT_EQ(cancelled.take(),
                  CancelRunOutcome(std::unexpected(fmt::format(
                      "Cancellation for startup-phase run '{}' could not be settled; the authoritative run is continuing",
                      run))));
        EXPECT_EQ(chat_runs::active_chat_run_id(session_), run);
        end_runs();
    }
    {
        // Nothing acknowledges it: 45 seconds at most, and the run stays active.
        const auto run = begin_run();
        auto cancelled = cancel(run);
        // 45000 - 44975 leaves 25 ms, so the wait must still be asleep with at most that much to
        // go.
        advance(44975ms);
        ASSERT_TRUE(tovalo::testing::eventually(
            [&] { return tovalo::testing::still_asleep_within(*caller_, 25ms) || cancelled.done(); }));
        // Accepting done() in the wait above makes a cancellation that ended too early fail here,
        // with a clear message.
        EXPECT_FALSE(cancelled.done()) << "44 whole seconds";
        ASSERT_TRUE(pump_until_done(cancelled));
        EXPECT_EQ(cancelled.take(), CancelRunOutcome(std::unexpected(fmt::format(
                                        "Cancellation for startup-phase run '{}' was not acknowledged within 45 seconds",
                                        run))));
        EXPECT_EQ(chat_runs::active_chat_run_id(session_), run);
        // Unlike the case before, the mark stays: the time limit ends only the waiting, and a late
        // start-up can still find it.
        EXPECT_TRUE(chat_runs::is_aborted_run(run));
    }
    // Holds for all three cases: without a tracked turn no lease was ever asked for.
    EXPECT_EQ(leases_->attempt_count(), 0);
}

} // namespace
} // namespace tovalo::agents::dispatch::cancel
