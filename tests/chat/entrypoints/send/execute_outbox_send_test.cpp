/*
 * Runs `execute_outbox_send` directly, past the admission steps, and checks which agent path it
 * picks and what that path receives. Starts follow the permit's agent and selection. Steers follow
 * a Claude permit if there is one, and otherwise the agent stored in the session's row. The
 * scripted paths of the fixture record each call, so a case compares both the answer and the
 * calls. The last test uses an app handle without those paths and so reaches the program's own
 * Claude code.
 */
#include "chat/entrypoints/send/send_fixture.hpp"

#include "agents/claude/run/registry.hpp"
#include "agents/codex/turns/send/outbox_send.hpp"
#include "agents/dispatch/send/send.hpp"
#include "db_utils/registered_settings.hpp"

namespace tovalo::chat::entrypoints::send::testing {
namespace {

class ExecuteOutboxSend : public OutboxSendTest {
protected:
    // The mode goes in twice, once inside the input and once as its own argument, and both come
    // from the same value so that they cannot disagree. The permit is moved in, so a caller cannot
    // use it again after the call.
    ChatSendOutcome execute(std::optional<ChatSelectionPermit> permit, OutboxSendMode mode) {
        auto in = input(mode);
        return tovalo::testing::run(*rt, execute_outbox_send("run-7", std::move(permit), in, settings, true, mode));
    }
};

// Puts the error kind in front of the message as its enum number, so a case can tell two kinds
// apart even where the text would match. In the cases below, a deferred error reads "0:" plus the
// text and an unadmitted one "1:" plus the text.
std::string routed(const ChatSendOutcome& outcome) {
    if (outcome) return "ok";
    return std::to_string(static_cast<int>(outcome.error().kind)) + ":" + outcome.error().message;
}

TEST_F(ExecuteOutboxSend, RoutesByPermitModeAndTheSessionsAgent) {
    // The preflight's permit of each agent, with the selection it admitted.
    const std::optional<runtime::ChatAgent> claude = runtime::ChatAgent::Claude;
    const std::optional<runtime::ChatAgent> codex = runtime::ChatAgent::Codex;
    using Mode = OutboxSendMode;
    struct Case {
        const char* name;
        const char* session_agent;  // nullptr: the session does not exist
        std::optional<runtime::ChatAgent> permit;
        Mode mode;
        std::vector<std::string> calls;
        std::string answer;
    };
    // The steer rows differ in where the agent comes from. With a Claude permit the session may be
    // missing and the steer still arrives. With a Codex permit or none, the session's own agent
    // decides, so a missing row becomes a validation error. The last row finds no running Codex
    // turn, so it is deferred with an empty call list.
    const std::vector<Case> cases = {
        {"Claude permit steers the live run", "claude", claude, Mode::SteerRunning, {"claude-steer:run-7"}, "ok"},
        {"Claude permit in queue starts a run with its selection", "claude", claude, Mode::Queue,
         {"claude-start:run-7:opus/max"}, "ok"},
        {"Claude permit in interrupt-running starts a run", "claude", claude, Mode::InterruptRunning,
         {"claude-start:run-7:opus/max"}, "ok"},
        {"Codex permit in interrupt-running starts a turn, never steers", "codex", codex, Mode::InterruptRunning,
         {"codex-start:run-7:gpt-5"}, "ok"},
        {"Codex permit in queue starts a turn", "codex", codex, Mode::Queue, {"codex-start:run-7:gpt-5"}, "ok"},
        {"a steer with a Codex permit for a Claude session steers Claude", "claude", codex, Mode::SteerRunning,
         {"claude-steer:run-7"}, "ok"},
        {"a steer without a permit for a Claude session steers Claude", "claude", std::nullopt, Mode::SteerRunning,
         {"claude-steer:run-7"}, "ok"},
        {"a steer with a Claude permit does not load the session", nullptr, claude, Mode::SteerRunning,
         {"claude-steer:run-7"}, "ok"},
        {"a start without a permit touches no agent", "codex", std::nullopt, Mode::Queue, {},
         "0:" + std::string(agents::dispatch::send::kSelectionAuthorityEnded)},
        {"a steer for a session that no longer exists", nullptr, std::nullopt, Mode::SteerRunning, {},
         "1:Validation error: The chat session does not exist."},
        {"a steer of a Codex session goes to the running Codex turn", "codex", codex, Mode::SteerRunning, {},
         "0:" + std::string(agents::codex::turns::send::outbox_send::kNoActiveTurnToSteer)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp has already inserted the session's row, so it must go first. Otherwise the nullptr
        // cases would still find a session, and the others would insert the same id a second time.
        exec("DELETE FROM sessions");
        if (c.session_agent) {
            insert_session_row(session);
            exec("UPDATE sessions SET chat_agent = $1 WHERE id = $2", {c.session_agent, session});
        }
        // Stays empty when the case names no agent. The two selections differ, so the recorded
        // text shows that the start used the permit's values: the input asks for gpt-5 and high,
        // yet a Claude start records "opus/max".
        std::optional<ChatSelectionPermit> permit;
        if (c.permit == runtime::ChatAgent::Claude) {
            permit.emplace(tovalo::testing::selection_permit(*c.permit, {"opus", "max"}, session));
        } else if (c.permit) {
            permit.emplace(tovalo::testing::selection_permit(*c.permit, {"gpt-5", "high"}, session));
        }
        EXPECT_EQ(routed(execute(std::move(permit), c.mode)), c.answer);
        // Taking the calls also empties the list, so the next case sees only its own.
        EXPECT_EQ(paths->taken_calls(), c.calls);
    }
}

TEST_F(ExecuteOutboxSend, TheRequestCarriesTheInputTheRunTheSettingsAndTheFlag) {
    auto in = input(OutboxSendMode::Queue);
    in.thread_id = "thread-1";
    in.expected_active_run_id = "run-seen";
    in.attachments = std::vector<nlohmann::json>{nlohmann::json{{"path", "/p/a.txt"}}};
    // The flag is false here while `execute` passes true, so the check at the end shows that the
    // argument is carried through and not fixed.
    auto outcome = tovalo::testing::run(
        *rt, execute_outbox_send("run-7", tovalo::testing::selection_permit(runtime::ChatAgent::Codex, {"gpt-5", "high"}), in,
                                 settings, false, OutboxSendMode::Queue));
    ASSERT_TRUE(outcome);
    // Exactly one request must have been recorded before the first one is read, or the index would
    // be out of range.
    ASSERT_EQ(paths->requests.size(), 1U);
    const auto& r = paths->requests[0];
    EXPECT_EQ(r.session_id, session);
    EXPECT_EQ(r.prompt_text, "Hello");
    EXPECT_EQ(r.operation_id, "op-1");
    EXPECT_EQ(r.run_id, "run-7");
    EXPECT_EQ(r.thread_id, "thread-1");
    ASSERT_TRUE(r.attachments);
    EXPECT_EQ((*r.attachments)[0]["path"], "/p/a.txt");
    EXPECT_EQ(r.app, app);
    EXPECT_EQ(r.settings, settings);
    EXPECT_FALSE(r.flag);
}

// Without registered paths, the Claude start runs the real start, which
// refuses here before any host is started (no settings to find the active
// account in), and steering asks the live runs.
TEST_F(ExecuteOutboxSend, WithoutRegisteredAgentPathsTheClaudeStartRunsTheRealSendAndSteeringAsksTheLiveRuns) {
    // This handle manages only the session repository. The settings repository is still passed as
    // an argument below, but it is not registered on the handle, and the real Claude start answers
    // with the "database not ready" error.
    auto bare = std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    bare->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
    exec("UPDATE sessions SET chat_agent = 'claude' WHERE id = $1", {session});
    struct Case {
        bool claude_permit;
        OutboxSendMode mode;
        ChatSendError error;
    };
    const Case cases[] = {
        {true, OutboxSendMode::Queue, ChatSendError::unadmitted(db_utils::database_not_ready().to_string())},
        // No live Claude run: the message stays queued.
        {false, OutboxSendMode::SteerRunning,
         ChatSendError::deferred(std::string(agents::claude::run::kNoActiveTurnToSteer))},
    };
    for (const auto& c : cases) {
        auto in = input(c.mode);
        in.app = bare;
        std::optional<ChatSelectionPermit> permit;
        // Without a permit the steering case has to read the session's agent, which is why the row
        // was set to 'claude' above.
        if (c.claude_permit) permit.emplace(tovalo::testing::selection_permit(runtime::ChatAgent::Claude, {"m", "e"}, session));
        auto outcome =
            tovalo::testing::run(*rt, execute_outbox_send("run-7", std::move(permit), in, settings, true, c.mode));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
    }
}

} // namespace
} // namespace tovalo::chat::entrypoints::send::testing
