// Honouring the abort of a Codex run: the goal paused through the fake
// app-server's "thread/goal/set", a just-started turn abandoned, transient
// failures retried on the injected clock, lasting ones withdrawing the abort.
#include "agents/codex/turns/lifecycle/recovery/cancellation.hpp"

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/turns/lifecycle/recovery/scripted_leases.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "utils/ids/uuid.hpp"

#include <deque>
#include <mutex>

namespace tovalo::agents::codex::turns::lifecycle::recovery::cancellation {
namespace {

using namespace app_server::testing_support;
using Outcome = std::expected<void, std::string>;
using testing_support::ScriptedLeases;
using testing_support::goal_pause_rules;

// All tests here share one fresh run id and one scripted source of leases. The abort is recorded
// in the chat run registry, and each test then checks two things: the returned outcome and whether
// the run is still marked as aborted.
class AbortedRunCancellationTest : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        platform::log::capture_start();
    }
    // The abort mark lives in the registry and not in this fixture, so it is forgotten here, or it
    // would outlast the test. The client held by the leases is dropped before the base fixture
    // takes down what it set up.
    void TearDown() override {
        (void)platform::log::capture_take();
        chat::runs::registry::forget_aborted_run(run_);
        registries_->client.reset();
        FakeClientTest::TearDown();
    }
    // Returns void because ASSERT_TRUE leaves the function with a bare return. Tests that need
    // other rules than the goal pause ones set their scenario and client themselves.
    void start_fake() {
        scenario(goal_pause_rules());
        registries_->client = start_client();
        ASSERT_TRUE(registries_->client);
    }
    // Success means that the run may go on, and an error means that it must stop.
    Outcome pause_and_fail(std::string thread) {
        return on_caller(pause_goal_and_fail_if_run_aborted(registries_, layout_.runtime, std::move(thread), run_));
    }
    Outcome abandon(std::string thread, std::string turn) {
        return on_caller(
            abandon_started_turn_if_run_aborted(registries_, layout_.runtime, std::move(thread), std::move(turn), run_));
    }
    // Keeps just the two methods these tests care about, in the order the fake recorded them, so
    // exact counts are not upset by other traffic. The is_object check comes before value(), which
    // throws on JSON that is not an object.
    std::vector<json> goal_and_interrupt_requests() {
        std::vector<json> out;
        for (const json& r : records()) {
            if (r["kind"] != "received" || !r["message"].is_object()) continue;
            const auto method = r["message"].value("method", "");
            if (method == "thread/goal/set" || method == "turn/interrupt") out.push_back(r["message"]);
        }
        return out;
    }

    std::string run_ = "run-" + utils::ids::new_v4_uuid();
    // Each attempt takes the next entry of its script: an empty optional lets the attempt have the
    // client, an error makes it fail. With {nullopt, error} the pause succeeds and the abandon
    // that follows fails.
    std::shared_ptr<ScriptedLeases> registries_ = std::make_shared<ScriptedLeases>();
};

// An honoured abort is an error, while Outcome{} stands both for no abort and for a withdrawn one.
// Comparing with this value checks the text as well as the failure.
const Outcome kAborted = std::unexpected(std::string("Codex app-server chat run was aborted."));

// No fake is started, so there is no client to lease. The attempt count of 0 shows that the abort
// mark is looked at before a lease is asked for.
TEST_F(AbortedRunCancellationTest, ARunNotAbortedSendsNothing) {
    EXPECT_EQ(pause_and_fail("t1"), Outcome{});
    EXPECT_EQ(abandon("t1", "u1"), Outcome{});
    EXPECT_EQ(registries_->attempt_count(), 0);
}

TEST_F(AbortedRunCancellationTest, AThreadWithoutAGoalCountsAsPaused) {
    start_fake();
    chat::runs::registry::record_aborted_chat_run(run_);
    EXPECT_EQ(pause_and_fail("t-none"), kAborted);
    // The abort is honoured, not withdrawn.
    EXPECT_TRUE(chat::runs::registry::is_aborted_run(run_));
    // Exactly one request also rules out an interrupt: the pause-only entry point knows of no turn
    // to stop.
    const auto sent = goal_and_interrupt_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["params"], (json{{"threadId", "t-none"}, {"status", "paused"}}));
}

TEST_F(AbortedRunCancellationTest, TheGoalIsPausedBeforeTheStartedTurnIsAbandoned) {
    start_fake();
    chat::runs::registry::record_aborted_chat_run(run_);
    EXPECT_EQ(abandon("t1", "u1"), kAborted);
    EXPECT_TRUE(chat::runs::registry::is_aborted_run(run_));
    (void)received_until([](const json& m) { return m.value("method", "") == "turn/interrupt"; });
    // The records hold only what the fake has read, which is why the wait for the interrupt comes
    // before this reading of the order.
    std::vector<std::string> order;
    for (const json& m : goal_and_interrupt_requests()) order.push_back(m["method"]);
    EXPECT_EQ(order, (std::vector<std::string>{"thread/goal/set", "turn/interrupt"}));
    EXPECT_EQ(goal_and_interrupt_requests().back()["params"], (json{{"threadId", "t1"}, {"turnId", "u1"}}));
    // One lease each, released at the end of each attempt.
    EXPECT_EQ(registries_->attempt_count(), 2);
}

TEST_F(AbortedRunCancellationTest, ShuttingDownWhileAbandoningStillHonoursTheAbort) {
    start_fake();
    chat::runs::registry::record_aborted_chat_run(run_);
    // The pause gets its lease and the abandon is refused with the shutdown text. A lasting
    // refusal at this same second attempt withdraws the abort, as the test of lasting failures
    // shows, so the kind of error decides the outcome here, not the step it hits.
    registries_->script = {std::nullopt,
                           AppError::application_error("Codex is unavailable while Tovalo is shutting down.")};
    EXPECT_EQ(abandon("t1", "u1"), kAborted);
    EXPECT_TRUE(chat::runs::registry::is_aborted_run(run_));
    EXPECT_EQ(registries_->attempt_count(), 2);
}

// The app-server answered the pause: the goal is paused, whatever the reply
// says of it. The stop the user asked for holds, and the reply is logged.
TEST_F(AbortedRunCancellationTest, AnUnreadableGoalInThePauseReplyStillHonoursTheAbort) {
    auto rules = goal_pause_rules();
    // The reply has a goal, but its threadId is a number, which gives the "invalid goal" warning.
    // The empty object for "t-bare" has no goal at all and gives the "no goal" one.
    rules.push_back({{"method", "thread/goal/set"}, {"params", {{"threadId", "t-garbled"}}},
                     {"actions", {{{"reply", {{"goal", {{"threadId", 7}}}}}}}}});
    rules.push_back({{"method", "thread/goal/set"}, {"params", {{"threadId", "t-bare"}}},
                     {"actions", {{{"reply", json::object()}}}}});
    scenario(rules);
    registries_->client = start_client();
    ASSERT_TRUE(registries_->client);
    const struct {
        const char* thread;
        bool started_turn;
        std::string warning;
    } cases[] = {
        {"t-garbled", false, "Paused the goal of thread 't-garbled', but thread/goal/set returned invalid goal: "},
        {"t-garbled", true, "Paused the goal of thread 't-garbled', but thread/goal/set returned invalid goal: "},
        {"t-bare", false, "Paused the goal of thread 't-bare', but thread/goal/set returned no goal"},
    };
    // The garbled thread is tried through both entry points, since abandoning a started turn
    // pauses the goal first and so meets the same reply.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.thread) + (c.started_turn ? ", started turn" : ""));
        chat::runs::registry::record_aborted_chat_run(run_);
        (void)platform::log::capture_drain();
        EXPECT_EQ(c.started_turn ? abandon(c.thread, "u1") : pause_and_fail(c.thread), kAborted);
        EXPECT_TRUE(chat::runs::registry::is_aborted_run(run_));
        const auto log = platform::log::capture_take();
        // A substring is enough: the expected text for an invalid goal stops after its colon, so
        // the detail of the parse error is left open.
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        // Those words belong to the warnings written when an abort is withdrawn, which must not
        // happen after an answered pause.
        EXPECT_EQ(log.find("continuing the authoritative"), std::string::npos) << log;
        platform::log::capture_start();
    }
}

TEST_F(AbortedRunCancellationTest, ALastingFailureWithdrawsTheAbortAndTheRunGoesOn) {
    // The same refusal serves all the cases; its place in the script picks the step that fails.
    // First in line it stops the pause, and after an empty entry it stops the abandon.
    const auto refusal = AppError::validation_error("Select a Codex profile before using Codex.");
    const struct {
        const char* name;
        bool started_turn;
        std::deque<std::optional<AppError>> script;
        std::string warning;
    } cases[] = {
        {"the goal of a run", false, {refusal},
         "WARN app::agents::codex::turns::lifecycle::recovery::cancellation: Cancellation for run '{run}' on thread "
         "'t1' could not pause its goal; continuing the authoritative run: Validation error: Select a Codex profile "
         "before using Codex.\n"},
        {"the goal of a started turn", true, {refusal},
         "WARN app::agents::codex::turns::lifecycle::recovery::cancellation: Cancellation for newly-started run "
         "'{run}' on thread 't1' could not pause its goal; continuing the authoritative turn: Validation error: Select "
         "a Codex profile before using Codex.\n"},
        {"the abandon of a started turn", true, {std::nullopt, refusal},
         "WARN app::agents::codex::turns::lifecycle::recovery::cancellation: Cancellation for newly-started run "
         "'{run}' could not abandon turn 't1:u1'; continuing the authoritative turn: Validation error: Select a Codex "
         "profile before using Codex.\n"},
    };
    start_fake();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Recorded again in each round, because the round before ended with the abort withdrawn.
        chat::runs::registry::record_aborted_chat_run(run_);
        registries_->script = c.script;
        (void)platform::log::capture_drain();
        EXPECT_EQ(c.started_turn ? abandon("t1", "u1") : pause_and_fail("t1"), Outcome{});
        EXPECT_FALSE(chat::runs::registry::is_aborted_run(run_));
        auto warning = c.warning;
        // The run id is random, so the table holds a placeholder of five characters that is filled
        // in here.
        warning.replace(warning.find("{run}"), 5, run_);
        // The whole log is compared, so a second warning or any other captured line fails the
        // case.
        EXPECT_EQ(platform::log::capture_take(), warning);
        platform::log::capture_start();
        // Once withdrawn, nothing more is sent for the run.
        const int attempts = registries_->attempt_count();
        // With the mark gone the call returns before asking for a lease, so the attempt count
        // stays where it was.
        EXPECT_EQ(pause_and_fail("t1"), Outcome{});
        EXPECT_EQ(registries_->attempt_count(), attempts);
    }
}

// The app-server cannot be reached: attempts go on every 250 ms of the
// injected clock, with a warning at the first and every tenth.
TEST_F(AbortedRunCancellationTest, AnUnreachableAppServerIsRetriedEvery250Milliseconds) {
    const auto unreachable = AppError::external_service_error("codex app-server initialize timed out after 30 seconds");
    // With 21 failures the warnings at 1, 10 and 20 are all reached, and attempt 21 shows that the
    // one after a tenth stays quiet.
    constexpr int kFailures = 21;
    for (int i = 0; i < kFailures; ++i) registries_->script.push_back(unreachable);
    // Answers attempt 22, once the script is used up. The shutdown error ends the retries with the
    // abort honoured, so the task can finish.
    registries_->then = AppError::application_error("Codex is unavailable while Tovalo is shutting down.");
    chat::runs::registry::record_aborted_chat_run(run_);

    auto clock = std::make_shared<platform::async::ManualClock>();
    auto rt = tovalo::testing::make_runtime(clock);
    // Started without waiting for it, because this test has to move the clock while the retries
    // sleep.
    auto running = tovalo::testing::start(
        *rt, pause_goal_and_fail_if_run_aborted(registries_, layout_.runtime, "t1", run_));
    for (int attempt = 1; attempt <= kFailures; ++attempt) {
        // The task must already be asleep when the clock moves. A sleep begun after the advance
        // would count its 250 ms from the later time, and the checks below would no longer fit.
        ASSERT_TRUE(tovalo::testing::eventually([&] { return rt->manual_sleepers() == 1; })) << attempt;
        EXPECT_EQ(registries_->attempt_count(), attempt);
        // At 249 ms the count must stand still; the one further millisecond makes 250 and lets the
        // next attempt through.
        clock->advance(std::chrono::milliseconds(249));
        EXPECT_EQ(registries_->attempt_count(), attempt);
        EXPECT_FALSE(running.done());
        clock->advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(tovalo::testing::eventually([&] { return registries_->attempt_count() > attempt; })) << attempt;
    }
    ASSERT_TRUE(running.wait());
    EXPECT_EQ(running.take(), kAborted);
    EXPECT_EQ(registries_->attempt_count(), kFailures + 1);

    const auto log = platform::log::capture_take();
    std::vector<int> warned;
    const std::string prefix = "Failed to pause goal for aborted run '" + run_ + "' on thread 't1' (attempt ";
    // The prefix ends just before the number, so stoi reads the digits and stops at the first
    // other character. Searching on from at + 1 finds the next warning.
    for (auto at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        warned.push_back(std::stoi(log.substr(at + prefix.size())));
    }
    EXPECT_EQ(warned, (std::vector<int>{1, 10, 20}));
    EXPECT_NE(log.find("retaining run authority and retrying: External service error: codex app-server initialize "
                       "timed out after 30 seconds"),
              std::string::npos);
}

} // namespace
} // namespace tovalo::agents::codex::turns::lifecycle::recovery::cancellation
