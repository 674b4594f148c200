// The live Claude runs: steering, withdrawals, cancellation and the queries
// other parts of the program ask, over the real queue and watch signals.
#include "agents/claude/run/reclaim_veto.hpp"
#include "agents/claude/run/registry.hpp"
#include "agents/claude/run/runs.hpp"
#include "agents/claude/run/take_back.hpp"
#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "agents/claude/runtime/process.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::run {
namespace {

using chat::contracts::ChatSendResult;
using chat::contracts::ChatSendStatus;
using chat::send::ChatSendError;
using chat::send::ChatSendOutcome;
using chat::send::ChatSendRequest;
using nlohmann::json;
using namespace std::chrono_literals;

// The tests play the turn themselves: they register a run, keep its receiving ends, and answer or
// drop what the functions under test send there. Calls that wait for the turn are started on rt
// and finished only after the test has acted.
class ClaudeRunRegistryTest : public ::testing::Test {
protected:
    // RUNS() outlives a single test, so a run left by an earlier one could answer this test's
    // lookups.
    void SetUp() override { RUNS().clear(); }
    void TearDown() override {
        // The entries go first, so no registered run names a host while it is being stopped. The
        // shutdown result is ignored because several tests have already stopped their host.
        RUNS().clear();
        for (auto& host : hosts) (void)tovalo::testing::run(*rt, host->shutdown());
    }

    // The caller must keep the returned parts: they hold the turn's side of the queue and signals,
    // and dropping them looks like a turn that vanished. Inserting for a session that already has
    // a run puts the new run in its place.
    ActiveRunParts register_run(const std::string& session, const std::string& run_id,
                                std::shared_ptr<runtime::process::ClaudeHost> host = nullptr) {
        // The effort "default" is reported by run_settings as no effort at all, while a value such
        // as "high" is reported as it is.
        auto parts = make_active_run({run_id, "native-1", "account-1", "opus", "default", std::move(host)});
        RUNS().insert(session, parts.run);
        return parts;
    }
    static ChatSendRequest request(const std::string& session, const std::string& run_id) {
        ChatSendRequest r;
        r.session_id = session;
        r.run_id = run_id;
        r.operation_id = "op-joined";
        r.prompt_text = "more";
        return r;
    }
    std::shared_ptr<runtime::process::ClaudeHost> spawn_host() {
        // The host only has to be alive for these tests, so its script has no rules to answer
        // requests.
        fake.host_scenario({{"rules", json::array()}});
        auto paths = runtime::paths::ClaudePaths::resolve(*app);
        // EXPECT is used because a fatal ASSERT returns without a value, which a function
        // returning a host cannot do.
        EXPECT_TRUE(paths);
        runtime::process::ClaudeHostOptions options;
        options.runtime = rt.get();
        auto spawned = tovalo::testing::run(
            *rt, runtime::process::ClaudeHost::spawn(*paths, runtime::accounts::ClaudeHome::default_home(), options));
        EXPECT_TRUE(spawned) << spawned.error().to_string();
        // Kept here so that TearDown stops the host even when a test ends early on a failed
        // assertion.
        hosts.push_back(spawned->host);
        return spawned->host;
    }

    tovalo::testing::TempDir dir;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir.path());
    // Initialised from app and dir, so it has to be declared after both.
    tovalo::testing::FakeClaudeRuntime fake{app->directories().resources, dir.path() / "fake"};
    // Members are destroyed in reverse order, so standing before hosts keeps the runtime alive
    // until the last host pointer here is gone.
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime();
    std::vector<std::shared_ptr<runtime::process::ClaudeHost>> hosts;
};

TEST_F(ClaudeRunRegistryTest, SteeringWithoutTheSessionsRunIsRefusedAndStaysQueued) {
    auto parts = register_run("session-1", "run-1");
    // The first case has the right run id but a session without a run; the second has the right
    // session but another run id. The texts differ, yet both are deferred, which leaves the
    // message queued for later.
    struct Case {
        const char* session;
        const char* run_id;
        std::string_view text;
    } cases[] = {
        {"session-2", "run-1", kNoActiveTurnToSteer},
        {"session-1", "run-0", kSteeredTurnChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        auto outcome = tovalo::testing::run(*rt, steer_live_run(request(c.session, c.run_id)));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), ChatSendError::deferred(std::string(c.text)));
    }
    // Nothing reached the turn.
    EXPECT_FALSE(parts.steers.try_recv().has_value());
}

TEST_F(ClaudeRunRegistryTest, TheTurnsAnswerToAJoinIsReturnedAndADroppedSlotIsUncertain) {
    auto parts = register_run("session-1", "run-1");
    // Started, not run to its end: the call waits for a reply that the test itself sends further
    // down, so running it here would never return.
    auto answered = tovalo::testing::start(*rt, steer_live_run(request("session-1", "run-1")));
    auto joined = tovalo::testing::run(*rt, parts.steers.recv());
    ASSERT_TRUE(joined);
    // This points into joined, which must stay alive until the reply has been sent.
    auto* join = std::get_if<Join>(&*joined);
    ASSERT_NE(join, nullptr);
    EXPECT_EQ(join->request.operation_id, "op-joined");
    ChatSendResult result;
    result.status = ChatSendStatus::Sending;
    result.turn_id = "message-1";
    join->reply.send(result);
    ASSERT_TRUE(answered.wait());
    auto outcome = answered.take();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->turn_id, "message-1");

    auto dropped = tovalo::testing::start(*rt, steer_live_run(request("session-1", "run-1")));
    auto second = tovalo::testing::run(*rt, parts.steers.recv());
    ASSERT_TRUE(second);
    second.reset();  // the turn lets the reply slot go unanswered
    ASSERT_TRUE(dropped.wait());
    auto uncertain_outcome = dropped.take();
    ASSERT_FALSE(uncertain_outcome);
    // The turn had already taken the join off the queue, so nobody can tell whether the message
    // was used. A steer that is refused by the turn's end gets a deferred error instead.
    EXPECT_EQ(uncertain_outcome.error(), ChatSendError::uncertain(std::string(kRunStoppedWhileTaking)));
}

TEST_F(ClaudeRunRegistryTest, TheEndOfTheTurnAnswersEveryWaitingSteer) {
    auto parts = register_run("session-1", "run-1");
    auto sender = parts.run->steers;
    auto queued_join = platform::async::oneshot<ChatSendOutcome>();
    auto queued_withdraw = platform::async::oneshot<std::expected<bool, std::string>>();
    // With a capacity of 16, i runs from 0 to 13 and sends 14 progress items; the join and the
    // withdrawal below fill the last two places.
    for (std::size_t i = 0; i + 2 < kSteeringChannelCapacity; ++i) {
        ASSERT_TRUE(sender.try_send(Steer{Progress{"call-" + std::to_string(i), json{{"step", i}}}}));
    }
    ASSERT_TRUE(sender.try_send(Steer{Join{request("session-1", "run-1"), std::move(queued_join.first)}}));
    ASSERT_TRUE(sender.try_send(Steer{Withdraw{"op-queued", std::move(queued_withdraw.first)}}));
    // The queue holds 16: this one waits for room.
    EXPECT_FALSE(sender.try_send(Steer{Progress{"call-full", json::object()}}));
    // This steer is not in the queue, so it can't be answered by draining alone. Whether it is
    // already waiting for room or only starts after the queue has closed, the answer is the same
    // refusal.
    auto waiting = tovalo::testing::start(*rt, steer_live_run(request("session-1", "run-1")));

    // Answers what is queued and closes the queue. Progress items have no reply slot and are
    // simply dropped.
    refuse_waiting_steers(parts.steers);

    ASSERT_TRUE(waiting.wait());
    const auto refused = ChatSendError::deferred(std::string(kNoActiveTurnToSteer));
    auto waited = waiting.take();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), refused);
    // No waiting is needed, since the answers were sent before refuse_waiting_steers returned. The
    // outer two layers say that a reply arrived; the innermost says that it is a refusal.
    auto join_answer = queued_join.second.try_receive();
    ASSERT_TRUE(join_answer && *join_answer && !**join_answer);
    EXPECT_EQ((**join_answer).error(), refused);
    auto withdraw_answer = queued_withdraw.second.try_receive();
    ASSERT_TRUE(withdraw_answer && *withdraw_answer);
    // A withdrawal gets an error, not false, so its caller can tell an ended run from a turn that
    // answered no.
    EXPECT_EQ(**withdraw_answer, std::unexpected(std::string(kClaudeRunEnded)));
    // A closed queue refuses at once.
    auto late = tovalo::testing::run(*rt, steer_live_run(request("session-1", "run-1")));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), refused);
}

TEST_F(ClaudeRunRegistryTest, WorkerProgressReachesOnlyTheNamedLiveRun) {
    auto parts = register_run("session-1", "run-1");
    tovalo::testing::run(*rt, publish_worker_progress("session-2", "run-1", "call-x", json{{"step", 0}}));
    tovalo::testing::run(*rt, publish_worker_progress("session-1", "run-other", "call-x", json{{"step", 0}}));
    tovalo::testing::run(*rt, publish_worker_progress("session-1", "run-1", "call-1", json{{"step", 1}}));
    // The queue keeps its order, so a progress item wrongly accepted from the first two calls
    // would come out here ahead of "call-1".
    auto taken = parts.steers.try_recv();
    ASSERT_TRUE(taken);
    auto* progress = std::get_if<Progress>(&*taken);
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->tool_call_id, "call-1");
    EXPECT_EQ(progress->progress, (json{{"step", 1}}));
    EXPECT_FALSE(parts.steers.try_recv());
    // A closed queue drops it without waiting.
    refuse_waiting_steers(parts.steers);
    // The call still finishes normally: progress that no turn can take is not an error for the
    // worker.
    tovalo::testing::run(*rt, publish_worker_progress("session-1", "run-1", "call-2", json::object()));
    EXPECT_FALSE(parts.steers.try_recv());
}

TEST_F(ClaudeRunRegistryTest, TakeBackComparesTheClaudeMessageId) {
    auto parts = register_run("session-1", "run-1");
    // The run id is not the turn id, and no message id is set yet.
    EXPECT_EQ(tovalo::testing::run(*rt, take_back("session-1", "run-1", "op-1")), TakeBackOutcome::NotApplicable);
    parts.run->message_id.set("message-1");
    // The message id can be set only once. The second set reports false and leaves "message-1" in
    // place, as the take-back for "message-2" then confirms.
    EXPECT_FALSE(parts.run->message_id.set("message-2"));
    EXPECT_EQ(tovalo::testing::run(*rt, take_back("session-1", "message-2", "op-1")), TakeBackOutcome::NotApplicable);
    // Now the id matches, so the call queues a withdrawal and waits for the turn's word; true from
    // the turn becomes Withdrawn.
    auto asked = tovalo::testing::start(*rt, take_back("session-1", "message-1", "op-1"));
    auto withdraw = tovalo::testing::run(*rt, parts.steers.recv());
    ASSERT_TRUE(withdraw);
    auto* w = std::get_if<Withdraw>(&*withdraw);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->operation_id, "op-1");
    w->reply.send(true);
    ASSERT_TRUE(asked.wait());
    EXPECT_EQ(asked.take(), TakeBackOutcome::Withdrawn);
}

TEST_F(ClaudeRunRegistryTest, CancelAnswersNoneFalseOrTrueOnceTheRunEnded) {
    auto parts = register_run("session-1", "run-1");
    using Answer = std::optional<std::expected<bool, std::string>>;
    // An empty answer means the session has no live run, while false means that it has one with
    // another id.
    EXPECT_EQ(tovalo::testing::run(*rt, cancel("session-2", "run-1")), Answer{});
    EXPECT_EQ(tovalo::testing::run(*rt, cancel("session-1", "run-0")), Answer{false});
    // A cancel with the wrong run id must leave the live run untouched, so its abort signal is
    // still down.
    EXPECT_FALSE(parts.abort.borrow());

    auto cancelled = tovalo::testing::start(*rt, cancel("session-1", "run-1"));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return parts.abort.borrow(); }));
    // Raising the abort signal is not enough: the cancel answers only after the run reports its
    // end.
    EXPECT_FALSE(cancelled.done());
    parts.ended.send(true);
    ASSERT_TRUE(cancelled.wait());
    EXPECT_EQ(cancelled.take(), Answer{true});
    // The run's own task removes its entry, not the cancel.
    EXPECT_NE(RUNS().find("session-1"), nullptr);
}

TEST_F(ClaudeRunRegistryTest, CancelOfARunGoneWithoutCleanUpStopsItsHostAndRemovesOnlyThatRun) {
    auto host = spawn_host();
    ASSERT_TRUE(host);
    {
        auto parts = register_run("session-1", "run-1", host);
        auto cancelled = tovalo::testing::start(*rt, cancel("session-1", "run-1"));
        // Seeing the abort first makes sure the cancel has found the run and begun its work before
        // the run's end signal is dropped.
        ASSERT_TRUE(tovalo::testing::eventually([&] { return parts.abort.borrow(); }));
        { auto gone = std::move(parts.ended); }  // the task ends without its clean-up
        ASSERT_TRUE(cancelled.wait());
        EXPECT_EQ(cancelled.take(), (std::optional<std::expected<bool, std::string>>{true}));
        // With no task left to clean up, the cancel stops the host and removes the entry itself,
        // and still answers true.
        EXPECT_FALSE(host->is_alive());
        EXPECT_EQ(RUNS().find("session-1"), nullptr);
    }
    {
        // A newer run took the session's place meanwhile: it stays.
        auto parts = register_run("session-1", "run-1");
        auto cancelled = tovalo::testing::start(*rt, cancel("session-1", "run-1"));
        ASSERT_TRUE(tovalo::testing::eventually([&] { return parts.abort.borrow(); }));
        // The session's entry is replaced after the cancel has picked run-1. Removal must
        // therefore compare the run and not just the session, or it would throw out run-2.
        auto newer = register_run("session-1", "run-2");
        { auto gone = std::move(parts.ended); }
        ASSERT_TRUE(cancelled.wait());
        EXPECT_EQ(cancelled.take(), (std::optional<std::expected<bool, std::string>>{true}));
        ASSERT_NE(RUNS().find("session-1"), nullptr);
        EXPECT_EQ(RUNS().find("session-1")->run_id, "run-2");
    }
}

TEST_F(ClaudeRunRegistryTest, QueriesReadTheLiveRun) {
    auto parts = register_run("session-1", "run-1");
    // A registered run counts as an active turn only once its message id is set.
    EXPECT_EQ(active_turn("session-1"), std::nullopt);
    parts.run->message_id.set("message-1");
    EXPECT_EQ(active_turn("session-1"), (ClaudeActiveTurn{"run-1", "native-1", "message-1"}));
    EXPECT_EQ(active_turn("session-2"), std::nullopt);

    EXPECT_EQ(run_settings("session-1", "run-1"), (ClaudeRunSettings{"account-1", "opus", std::nullopt}));
    EXPECT_EQ(run_settings("session-1", "run-0"), std::nullopt);
    // A second live run with an explicit effort, the counterpart of the "default" one above.
    auto high = make_active_run({"run-9", "native-9", "account-9", "sonnet", "high", nullptr});
    RUNS().insert("session-9", high.run);
    EXPECT_EQ(run_settings("session-9", "run-9"), (ClaudeRunSettings{"account-9", "sonnet", "high"}));

    EXPECT_TRUE(account_in_use("account-1"));
    EXPECT_FALSE(account_in_use("account-2"));
}

TEST_F(ClaudeRunRegistryTest, ASendResultNamesTheActiveTurnOnlyWhileSending) {
    auto parts = register_run("session-1", "run-1");
    auto result = [](ChatSendStatus status, std::optional<std::string> turn, std::optional<std::string> thread) {
        ChatSendResult r;
        r.status = status;
        r.turn_id = std::move(turn);
        r.thread_id = std::move(thread);
        return r;
    };
    // The turn id would match later; it fails now because the run has no message id to compare
    // with.
    EXPECT_FALSE(live_send_result_has_active_turn("session-1", result(ChatSendStatus::Sending, "message-1", {})))
        << "no message id yet";
    parts.run->message_id.set("message-1");
    // A result without a thread id is accepted on its turn id alone, but a thread id that is given
    // must be "native-1". The run id "run-1" does not pass for a turn id.
    struct Case {
        const char* name;
        ChatSendResult result;
        bool expected;
    } cases[] = {
        {"sending, same turn", result(ChatSendStatus::Sending, "message-1", {}), true},
        {"sending, same turn and thread", result(ChatSendStatus::Sending, "message-1", "native-1"), true},
        {"another thread", result(ChatSendStatus::Sending, "message-1", "native-2"), false},
        {"another turn", result(ChatSendStatus::Sending, "run-1", {}), false},
        {"no turn id", result(ChatSendStatus::Sending, {}, {}), false},
        {"sent", result(ChatSendStatus::Sent, "message-1", {}), false},
        {"canceled", result(ChatSendStatus::Canceled, "message-1", {}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(live_send_result_has_active_turn("session-1", c.result), c.expected);
        // The same results give false for a session without a live run, whatever they contain.
        EXPECT_EQ(live_send_result_has_active_turn("session-2", c.result), false);
    }
}

// The chat-run registry's stale reclaim asks the live Claude runs: a stale
// chat run stays while its own live run has a host that still runs.
TEST_F(ClaudeRunRegistryTest, AStaleChatRunIsKeptOnlyWhileItsLiveRunsHostLives) {
    namespace chat_runs = chat::runs::registry;
    auto living = spawn_host();
    auto stopped = spawn_host();
    ASSERT_TRUE(living && stopped);
    ASSERT_TRUE(tovalo::testing::run(*rt, stopped->shutdown()));
    // Own registers the live run under the chat run's id, Other under that id with "-other" added,
    // and None registers nothing.
    enum class Live { Own, Other, None };
    struct Case {
        const char* name;
        Live live;
        std::shared_ptr<runtime::process::ClaudeHost> host;
        bool kept;
    } cases[] = {
        {"living host", Live::Own, living, true},
        {"no host", Live::Own, nullptr, false},
        {"stopped host", Live::Own, stopped, false},
        {"another run's living host", Live::Other, living, false},
        {"no live run", Live::None, nullptr, false},
    };
    // The guards are held beyond their loop round because the check after the loop needs the first
    // case's chat run to be still there.
    std::vector<chat_runs::ChatRunGuard> guards;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string session = std::string("reclaim-") + c.name;
        auto guard = chat_runs::begin_chat_run_guard(session);
        ASSERT_TRUE(guard) << guard.error();
        // Copied before the guard is moved into the vector, as the moved-from guard should not be
        // asked for it.
        const std::string run_id = guard->run_id();
        guards.push_back(std::move(*guard));
        if (c.live != Live::None) register_run(session, c.live == Live::Own ? run_id : run_id + "-other", c.host);
        // The time is handed in as an argument, so a point 1000 ms past the stale limit stands in
        // for really waiting that long.
        const auto stale = chat_runs::chat_run_clock_ms() + chat_runs::kStaleRunAfterMs + 1000;
        // The call returns true when it removed the run, hence the negation: the "living host"
        // case expects false and a run id that is still active.
        EXPECT_EQ(chat_runs::reclaim_stale_chat_run_if_needed(session, stale), !c.kept);
        EXPECT_EQ(chat_runs::active_chat_run_id(session), c.kept ? std::optional<std::string>(run_id) : std::nullopt);
    }
    // Once that host has stopped, the same run goes too.
    ASSERT_TRUE(tovalo::testing::run(*rt, living->shutdown()));
    // Case 0 is the one that was kept. Its live run is still registered, so the stopped host is
    // the only thing that has changed.
    const std::string session = std::string("reclaim-") + cases[0].name;
    EXPECT_TRUE(chat_runs::reclaim_stale_chat_run_if_needed(
        session, chat_runs::chat_run_clock_ms() + chat_runs::kStaleRunAfterMs + 1000));
    EXPECT_FALSE(chat_runs::active_chat_run_id(session));
}

TEST_F(ClaudeRunRegistryTest, OnlyTheLiveRunWithALivingHostVetoesAReclaim) {
    auto hostless = register_run("session-2", "run-2");
    // Session and run id both match here; without a host the run still has no veto.
    EXPECT_FALSE(run_vetoes_reclaim("session-2", "run-2"));
    auto host = spawn_host();
    ASSERT_TRUE(host);
    auto parts = register_run("session-1", "run-1", host);
    EXPECT_TRUE(run_vetoes_reclaim("session-1", "run-1"));
    EXPECT_FALSE(run_vetoes_reclaim("session-1", "run-0"));
    EXPECT_FALSE(run_vetoes_reclaim("session-3", "run-1"));
    ASSERT_TRUE(tovalo::testing::run(*rt, host->shutdown()));
    // The run is still registered, so the answer depends on the host's state at the time of the
    // call, not on its state at registration.
    EXPECT_FALSE(run_vetoes_reclaim("session-1", "run-1"));
}

} // namespace
} // namespace tovalo::agents::claude::run
