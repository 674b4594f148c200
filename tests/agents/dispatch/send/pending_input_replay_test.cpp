/*
 * Runs detach_pending_input_for_replay against scripted Codex and Claude peers and checks which
 * outcome comes back for the message "op-1". The fixture manages a scripted app-server registry on
 * the app handle, swaps in its own active-turn registry and empties the global Claude runs. A test
 * then registers a turn or a run, scripts the peer's reply and starts the call on a runtime whose
 * clock is moved by hand. A reachable Claude run on the same turn is asked first; otherwise the
 * request goes to the Codex turn over a leased app-server.
 */
#include "agents/dispatch/send/pending_input_replay.hpp"

#include "agents/claude/run/runs.hpp"
#include "support/async_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scripted_replay_peers.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tovalo::agents::dispatch::send {
namespace {

using namespace std::chrono_literals;
using testing::ReplayAnswer;
using Outcome = PendingInputReplayOutcome;
namespace active_turns = codex::turns::lifecycle::active_turns;

class PendingInputReplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        app->manage<codex::app_server::registry::CodexAppServerRegistry>(
            std::make_shared<testing::ReplayRegistry>(server));
        // The active-turn registry is process-wide, so the one it replaces is kept and TearDown
        // puts it back. Without that, later tests would see this fixture's turns.
        previous_turns = active_turns::install_active_codex_turn_registry(codex_turns);
        claude::run::RUNS().clear();
    }
    void TearDown() override {
        claude::run::RUNS().clear();
        active_turns::install_active_codex_turn_registry(previous_turns);
        rt->shutdown();
    }

    // Registers a Codex turn for "session-1" on "thread-1", the same pair that detach() asks
    // about. The storage profile matters because the lease is taken for it, which the first test
    // checks through leased_runtimes.
    void codex_turn(const std::string& turn_id) {
        active_turns::ActiveCodexAppServerTurn turn;
        turn.run_id = "run-1";
        turn.thread_id = "thread-1";
        turn.turn_id = turn_id;
        turn.runtime.storage_profile_id = "profile-a";
        codex_turns->set("session-1", turn);
    }

    // Starts the call without waiting, so a test can move the clock while it is in flight. The
    // session, thread and operation are fixed; the turn id is the one target that can vary.
    testing::Started<Outcome> detach(std::string turn_id = "turn-1") {
        return testing::start(*rt, detach_pending_input_for_replay(app, "session-1", "thread-1", std::move(turn_id),
                                                                    "op-1"));
    }
    Outcome detach_now(std::string turn_id = "turn-1") {
        auto started = detach(std::move(turn_id));
        // A call that never finishes is reported here as a failed expectation, before its result
        // is taken.
        EXPECT_TRUE(started.wait());
        return started.take();
    }

    // The clock must be declared before the runtime, and the directory before the app handle,
    // because members are initialised in this order and the later ones use the earlier ones.
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt = testing::make_runtime(clock);
    tovalo::testing::TempDir dir;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir.path());
    std::shared_ptr<testing::ReplayServerState> server = std::make_shared<testing::ReplayServerState>();
    std::shared_ptr<testing::ScriptedCodexTurns> codex_turns = std::make_shared<testing::ScriptedCodexTurns>();
    std::shared_ptr<active_turns::ActiveCodexTurnRegistry> previous_turns;
};

TEST_F(PendingInputReplayTest, CodexAnswersMapOntoOutcomesAndEveryFailureIsUnconfirmed) {
    struct Case {
        const char* name;
        ReplayAnswer answer;
        Outcome expected;
    } cases[] = {
        {"detached", {ReplayAnswer::Kind::Answer, {{"outcome", "detachedForReplay"}}, {}}, Outcome::Detached},
        {"already detached", {ReplayAnswer::Kind::Answer, {{"outcome", "alreadyDetachedForReplay"}}, {}},
         Outcome::Detached},
        {"applied", {ReplayAnswer::Kind::Answer, {{"outcome", "applied"}}, {}}, Outcome::Applied},
        {"recording", {ReplayAnswer::Kind::Answer, {{"outcome", "recording"}}, {}}, Outcome::Recording},
        {"stale", {ReplayAnswer::Kind::Answer, {{"outcome", "staleTarget"}}, {}}, Outcome::StaleTarget},
        {"unknown outcome", {ReplayAnswer::Kind::Answer, {{"outcome", "detached"}}, {}}, Outcome::Unconfirmed},
        {"outcome of another case", {ReplayAnswer::Kind::Answer, {{"outcome", "Applied"}}, {}}, Outcome::Unconfirmed},
        {"non-text outcome", {ReplayAnswer::Kind::Answer, {{"outcome", 1}}, {}}, Outcome::Unconfirmed},
        {"missing outcome", {ReplayAnswer::Kind::Answer, nlohmann::json::object(), {}}, Outcome::Unconfirmed},
        {"null answer", {ReplayAnswer::Kind::Answer, nullptr, {}}, Outcome::Unconfirmed},
        {"error answer", {ReplayAnswer::Kind::Error, {}, "codex app-server error: no such thread"},
         Outcome::Unconfirmed},
        {"closed channel",
         {ReplayAnswer::Kind::Error, {}, "codex app-server turn/detachPendingInputForReplay response channel closed"},
         Outcome::Unconfirmed},
    };
    codex_turn("turn-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(server->mutex);
            // The server state is shared with the scripted peer, so it is changed under its mutex.
            // Clearing the requests makes the count of one below hold for this case alone.
            server->answer = c.answer;
            server->requests.clear();
        }
        EXPECT_EQ(detach_now(), c.expected);
        std::lock_guard lock(server->mutex);
        ASSERT_EQ(server->requests.size(), 1u);
        EXPECT_EQ(server->requests[0].first, "turn/detachPendingInputForReplay");
        // The JSON library sorts object keys, so comparing the dumped text is stable:
        // clientUserMessageId, expectedTurnId, threadId. It also proves that no further field is
        // sent.
        EXPECT_EQ(server->requests[0].second.dump(),
                  R"({"clientUserMessageId":"op-1","expectedTurnId":"turn-1","threadId":"thread-1"})");
        EXPECT_EQ(server->leases_held.load(), 0) << "the lease outlived the request";
    }
    // Unlike the requests, the leased runtimes are not cleared between cases. Twelve cases
    // therefore leave twelve entries of "profile-a", one lease per call, failed answers included.
    EXPECT_EQ(server->leased_runtimes, std::vector<std::string>(std::size(cases), "profile-a"));
}

TEST_F(PendingInputReplayTest, ThirtyOneSecondsOfSilenceIsUnconfirmed) {
    codex_turn("turn-1");
    server->answer.kind = ReplayAnswer::Kind::Silent;
    auto started = detach();
    // The clock may move only once the call is asleep on its reply timer; moving it earlier would
    // start the timer at the later time and shift the bound. After these 30 seconds the call must
    // still be waiting, and one more second brings it to 31 and ends it.
    testing::advance_when_asleep(*rt, *clock, 1, 30s);
    EXPECT_TRUE(::tovalo::testing::still_asleep_within(*rt, 1s)) << "answered before the reply bound";
    EXPECT_FALSE(started.done());
    clock->advance(1s);
    ASSERT_TRUE(started.wait());
    EXPECT_EQ(started.take(), Outcome::Unconfirmed);
    // Giving up on a silent server must release the lease as well, not just an answer.
    EXPECT_EQ(server->leases_held.load(), 0);
}

TEST_F(PendingInputReplayTest, WithoutACodexTurnOrLeaseNothingIsAsked) {
    // No turn is registered yet, so the target is stale. The next call has a turn but gets no
    // lease, which leaves the result unconfirmed. In both cases the request list stays empty.
    EXPECT_EQ(detach_now(), Outcome::StaleTarget);
    codex_turn("turn-1");
    server->lease_error = AppError::not_implemented("The Codex app-server is not available yet.");
    EXPECT_EQ(detach_now(), Outcome::Unconfirmed);
    std::lock_guard lock(server->mutex);
    EXPECT_TRUE(server->requests.empty());
}

TEST_F(PendingInputReplayTest, TheLiveClaudeRunOnTheTurnAnswersFirst) {
    using Reply = testing::ClaudeRunScript::Reply;
    struct Case {
        const char* name;
        Reply reply;
        Outcome expected;
    } cases[] = {
        {"withdrawn", Reply::Withdrawn, Outcome::Detached},
        {"not pending", Reply::NotPending, Outcome::Applied},
        {"error text", Reply::Error, Outcome::Unconfirmed},
        {"run ends unanswered", Reply::EndWithoutReply, Outcome::Unconfirmed},
    };
    codex_turn("turn-1");  // never asked while the Claude run answers
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new script per case keeps taken_back separate, so it holds exactly one "op-1" after
        // each call.
        auto script = std::make_shared<testing::ClaudeRunScript>();
        script->reply = c.reply;
        testing::insert_claude_run(*rt, "session-1", "thread-1", "turn-1", script);
        EXPECT_EQ(detach_now(), c.expected);
        std::lock_guard lock(script->mutex);
        EXPECT_EQ(script->taken_back, std::vector<std::string>{"op-1"});
    }
    // The Codex turn was registered all along, so an empty list here shows that even an error or a
    // missing reply from the Claude run does not fall back to Codex.
    std::lock_guard lock(server->mutex);
    EXPECT_TRUE(server->requests.empty());
}

TEST_F(PendingInputReplayTest, AClaudeRunOnAnotherTurnOrWithAClosedChannelLeavesItToCodex) {
    // "applied" from Codex is the marker of this test: a result of Applied means the request
    // passed the Claude run by.
    server->answer.result = {{"outcome", "applied"}};
    codex_turn("turn-1");
    // One script serves all three runs, so the single check after the loop covers every case.
    auto script = std::make_shared<testing::ClaudeRunScript>();
    struct Case {
        const char* name;
        const char* run_turn;
        bool reader;
    } cases[] = {
        {"another turn", "turn-0", true},
        {"between turns", "", true},
        {"closed steering channel", "turn-1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument decides whether the steering channel has a reader. In the third case
        // the turn matches, and it is the closed channel alone that sends the request to Codex.
        testing::insert_claude_run(*rt, "session-1", "thread-1", c.run_turn, script, c.reader);
        EXPECT_EQ(detach_now(), Outcome::Applied);
    }
    std::lock_guard lock(script->mutex);
    EXPECT_TRUE(script->taken_back.empty());
}

TEST_F(PendingInputReplayTest, TheClientRefusesAnAnswerWithoutAKnownOutcome) {
    server->answer.result = {{"outcome", "later"}};
    testing::ReplayClient client(server);
    // Calls the client directly, below the dispatch, to see the error itself. "later" is text but
    // not a known outcome, so the client returns an error instead of passing the word on.
    auto answered = testing::run(*rt, client.detach_pending_input_for_replay("t", "u", "m"));
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().code(), "EXTERNAL_SERVICE_ERROR");
    EXPECT_EQ(answered.error().to_string(),
              "External service error: turn/detachPendingInputForReplay returned an invalid outcome");
}

} // namespace
} // namespace tovalo::agents::dispatch::send
