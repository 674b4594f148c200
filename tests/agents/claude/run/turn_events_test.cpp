// A running Claude turn's reaction to single host events and agent messages,
// on a real database with a scripted host that stays quiet: the failures, the
// idle rule with the joined-message grace, results, context usage, question
// notifications, and the live subagent views with their settling, closing and
// lead-message reads.
#include "agents/claude/history/history_host_fixture.hpp"

#include "chat/runs/live_stream_fixture.hpp"
#include "chat/runs/stream_events/stream_events.hpp"

#include "agents/claude/run/runs.hpp"
#include "agents/claude/run/turn/turn.hpp"
#include "agents/claude/run/turn/views.hpp"
#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "agents/claude/runtime/process.hpp"
#include "platform/async/runtime.hpp"
#include "services/agent_tools/mobile_notifications/mobile_notifications.hpp"
#include "support/async_runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::run::turn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using services::agent_tools::mobile_notifications::AsyncAgentMessageNotice;

// Stands in for the real notifier, so a test can read which notices a turn sent. The mutex guards
// the list because a notice may be pushed on another thread than the one the test reads from.
class RecordingClaudeNotices final : public services::agent_tools::mobile_notifications::AsyncAgentMessageNotifier {
public:
    void notify(AsyncAgentMessageNotice notice) override {
        std::lock_guard lock(mutex);
        notices.push_back(std::move(notice));
    }
    // Hands over the notices and leaves the list empty, so a second call returns just what came in
    // since the first. The question test relies on this: its last check sees no trace of the two
    // notices it took before.
    std::vector<AsyncAgentMessageNotice> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(notices, {});
    }
    std::mutex mutex;
    std::vector<AsyncAgentMessageNotice> notices;
};

// The host's report that the agent has nothing left to do. It is this message, and not a result,
// that lets a turn end normally.
json idle() { return json{{"type", "system"}, {"subtype", "session_state_changed"}, {"state", "idle"}}; }
json message_event(json message) { return json{{"event", "message"}, {"message", std::move(message)}}; }
// Builds a whole assistant message. The message id is derived from the uuid: "u1" gives "msg-u1".
// Without a parent the key is left out altogether, which makes it a message of the lead; with one,
// the message belongs to the subagent that was started by that tool call.
json assistant(const std::string& uuid, json content, json parent = nullptr) {
    json message{{"type", "assistant"},
                 {"uuid", uuid},
                 {"message", {{"id", "msg-" + uuid}, {"content", std::move(content)}}}};
    if (!parent.is_null()) message["parent_tool_use_id"] = std::move(parent);
    return message;
}
json text_block(const std::string& text) { return json{{"type", "text"}, {"text", text}}; }
json tool_use(const std::string& id, const std::string& name, json input) {
    return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}
// Ties a subagent to the call that started it: task_id is the agent's id, under which its view is
// kept, and tool_use_id is what its later messages name as their parent. With ("agent-a",
// "call-a"), an assistant message whose parent is "call-a" lands in the view of "agent-a".
json task_started(const std::string& agent_id, const std::string& tool_use_id) {
    return json{{"type", "system"},        {"subtype", "task_started"},   {"task_id", agent_id},
                {"task_type", "local_agent"}, {"tool_use_id", tool_use_id}, {"description", "Look around"}};
}
// Names the subagent by its own id and not by the tool call, so the turn must find the view
// through task_id.
json task_ended(const std::string& agent_id) {
    return json{{"type", "system"}, {"subtype", "task_notification"}, {"task_id", agent_id}, {"status", "completed"}};
}
// For an error, `text` is what the turn takes over as its failure; the result by itself does not
// end the turn.
json result(bool is_error, const std::string& text = "done") {
    return json{{"type", "result"}, {"subtype", is_error ? "error_during_execution" : "success"}, {"is_error", is_error},
                {"stop_reason", "end_turn"}, {"result", text}, {"duration_ms", 5}};
}

// Gives each test a begun run, a recording notifier and a captured log. The turn itself is made by
// the test through make_turn, because the host's rules and the session differ from test to test.
// No loop drives the turn: a test feeds events one by one and reads the answer.
class ClaudeTurnEvents : public history::ClaudeHistoryHost {
protected:
    void SetUp() override {
        ClaudeHistoryHost::SetUp();
        // Must come before any call of request or make_turn, which copy run_id into the request,
        // the operation and the active run.
        run_id = begin_run();
        // Installing returns the notifier that was in place; it is kept so that TearDown can put
        // it back for the tests that follow.
        previous_notifier = services::agent_tools::mobile_notifications::install_async_agent_message_notifier(notices);
        // A test that takes the log to check it starts a new capture afterwards, so the take in
        // TearDown finds one running again.
        platform::log::capture_start();
    }
    void TearDown() override {
        // The turn goes first, while its host is still up and the recording notifier is still
        // installed. The hosts are shut down after that, and the base fixture, which holds the
        // application and the database, comes last.
        turn.reset();
        (void)platform::log::capture_take();
        services::agent_tools::mobile_notifications::install_async_agent_message_notifier(previous_notifier);
        // Covers tests that made more than one turn: each make_turn adds its host here. A failed
        // shutdown is ignored, as the test has its verdict by then.
        for (auto& host : hosts) (void)await(host->shutdown());
        ClaudeHistoryHost::TearDown();
    }

    // The operation id and the run id must agree with the operation and the run that make_turn
    // builds. The closing test for open subagents uses the request alone, without a turn.
    chat::send::ChatSendRequest request(const std::string& session_id) {
        chat::send::ChatSendRequest r;
        r.session_id = session_id;
        r.operation_id = "op-own";
        r.run_id = run_id;
        r.prompt_text = "Hello";
        r.app = app;
        r.settings = app->try_state<db_utils::SettingsRepository>();
        return r;
    }
    // A turn on a scripted host that answers as `rules` say.
    void make_turn(std::vector<json> rules = {}, std::string session_id = {}) {
        // The rules are set before the spawn below, so that they are in place when the host
        // starts. The ASSERT macros need a function that returns void, which is why the finished
        // turn is left in the member `turn` and not returned.
        scenario(std::move(rules));
        auto paths = runtime::paths::ClaudePaths::resolve(*app);
        ASSERT_TRUE(paths);
        auto spawned =
            await(runtime::process::ClaudeHost::spawn(*paths, runtime::accounts::ClaudeHome::default_home(), options()));
        ASSERT_TRUE(spawned) << spawned.error().to_string();
        // Kept for the shutdown in TearDown, and so that a test can watch use_count of the host to
        // learn when a background read has let go of it.
        hosts.push_back(spawned->host);
        // The message that started the run. It becomes the first entry of the turn's
        // proof.messages, where it waits for evidence that the agent received it.
        runtime::storage::ClaudeOperation own;
        own.operation_id = "op-own";
        own.native_message_id = "native-own";
        own.run_id = run_id;
        own.display_text = "Hello";
        auto parts = make_active_run({run_id, std::string(history::kHostNative), "default", "opus", "high", spawned->host});
        // An empty session id stands for the fixture's own session. The run, the request and the
        // turn all get the same host and native session id, as they describe one and the same run.
        auto made = await(Turn::create(TurnStart{request(session_id.empty() ? session : session_id), "high", "/p",
                                                 spawned->host, parts.run, std::string(history::kHostNative), own,
                                                 options(), TurnTimings{}}));
        ASSERT_TRUE(made) << made.error().message;
        turn = std::move(*made);
    }
    // Returns true when the event ends the turn. The turn object stays usable after that, so a
    // test can go on feeding it.
    bool event(json e) { return await(turn->event(std::move(e))); }
    // Loads the stored live rows of one timeline. The target is a session id for the lead's view
    // and an agent id for a subagent's view.
    db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot overlay(const std::string& target) {
        return tovalo::testing::OverlayTest::load(target);
    }
    // The ids in the order of the blocks. A tool call row is named after its call: "call-a" gives
    // "tool:call-a:call".
    static std::vector<std::string> block_ids(
        const db_utils::live_timeline_overlay_repository::LiveTimelineOverlaySnapshot& snapshot) {
        std::vector<std::string> ids;
        for (const auto& block : snapshot.blocks) ids.push_back(block.settlement.block_id);
        return ids;
    }
    bool message(json m) { return event(message_event(std::move(m))); }
    // Puts a joined message straight into the turn's proof, still waiting, without going through a
    // send. For "op-j" the native id becomes "native-op-j"; a test later finds the entry by its
    // operation id.
    void join_waiting(const std::string& operation_id) {
        runtime::storage::ClaudeOperation joined;
        joined.operation_id = operation_id;
        joined.native_message_id = "native-" + operation_id;
        turn->proof.messages.push(delivery::Waiting{joined, std::nullopt, true, delivery::WaitingState::Waiting});
    }

    std::string run_id;
    // Tests that need a second turn replace this one; the host of the first stays in `hosts` until
    // TearDown.
    std::unique_ptr<Turn> turn;
    std::vector<std::shared_ptr<runtime::process::ClaudeHost>> hosts;
    std::shared_ptr<RecordingClaudeNotices> notices = std::make_shared<RecordingClaudeNotices>();
    std::shared_ptr<services::agent_tools::mobile_notifications::AsyncAgentMessageNotifier> previous_notifier;
};

// One turn takes all the cases in a row, including those that end it, so the table also shows that
// malformed events leave it able to judge the next one.
TEST_F(ClaudeTurnEvents, EventsThatEndTheTurnAndEventsThatChangeNothing) {
    make_turn();
    struct Case {
        const char* name;
        std::optional<json> event;  // none: the end of the stream
        // The value that event() must return.
        bool ends;
        // The exact text expected. None means no failure where the turn goes on, but any failure
        // at all where the case ends it.
        std::optional<std::string> failure;
    };
    // An "error" that is not text falls back to a fixed message: 42 yields kClaudeFailed, while
    // "out of credit" is passed on as it stands.
    const Case cases[] = {
        {"no \"event\"", json{{"type", "x"}}, false, std::nullopt},
        {"an \"event\" that is no text", json{{"event", 3}}, false, std::nullopt},
        {"a kind not listed", json{{"event", "heartbeat"}}, false, std::nullopt},
        {"not an object", json::array({1, 2}), false, std::nullopt},
        {"a toolCancel without a text requestId", json{{"event", "toolCancel"}, {"requestId", 7}}, false, std::nullopt},
        {"failed with its text", json{{"event", "failed"}, {"error", "out of credit"}}, true, "out of credit"},
        {"failed with a numeric error", json{{"event", "failed"}, {"error", 42}}, true, std::string(kClaudeFailed)},
        {"closed", json{{"event", "closed"}}, true, std::string(kClaudeClosedEarly)},
        {"the end of the stream", std::nullopt, true, std::string(kHostDisconnected)},
        {"a tool call that does not read", json{{"event", "toolCall"}, {"requestId", "nope"}}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The turn is shared by the cases, so a failure left by one, such as "out of credit",
        // would otherwise still be there when the next is checked.
        turn->failure.reset();
        EXPECT_EQ(await(turn->event(c.event)), c.ends);
        if (c.failure) {
            EXPECT_EQ(turn->failure, c.failure);
        } else if (!c.ends) {
            EXPECT_EQ(turn->failure, std::nullopt);
        } else {
            // The text comes from reading the broken call, so the test asks just that there is a
            // failure.
            EXPECT_TRUE(turn->failure);
        }
    }
    // The unreadable toolCall ended the turn without starting a tool.
    EXPECT_FALSE(turn->tools.running());
}

// Walks one turn through the states of the rule: idle ends it unless a joined message is still
// waiting and there is no failure. In that case the turn goes on and grace_since records that the
// grace has begun.
TEST_F(ClaudeTurnEvents, TheIdleRuleAndTheJoinedMessageGrace) {
    make_turn();
    // Nothing joined: idle ends the turn.
    EXPECT_TRUE(message(idle()));
    // The grace is not armed when the turn ends at once.
    EXPECT_EQ(turn->grace_since, std::nullopt);

    join_waiting("op-j");
    EXPECT_FALSE(message(idle()));
    ASSERT_TRUE(turn->grace_since);
    // Any other message disarms the grace, also a "message" event without one.
    EXPECT_FALSE(event(json{{"event", "message"}}));
    EXPECT_EQ(turn->grace_since, std::nullopt);
    // The next idle report arms it again.
    EXPECT_FALSE(message(idle()));
    EXPECT_TRUE(turn->grace_since);
    // A joined message already seen does not hold the turn.
    turn->proof.messages.find("op-j")->state = delivery::WaitingState::Seen;
    // The grace armed by the previous idle report is still set here; what decides is the state of
    // the joined message, which is looked at anew on each report.
    EXPECT_TRUE(message(idle()));

    // With a failure, idle ends the turn at once, joined messages or not.
    turn->proof.messages.find("op-j")->state = delivery::WaitingState::Waiting;
    // The joined message is back to waiting, which alone would hold the turn, so the ending below
    // can come just from the failure.
    turn->fail("broken");
    EXPECT_TRUE(message(idle()));
}

// Results replace one another: the failure after the last one is what counts when idle ends the
// turn. Neither result returns true from event(), so a failing result leaves room for a later good
// one.
TEST_F(ClaudeTurnEvents, ALaterSuccessfulResultErasesTheFailureOfAnEarlierOne) {
    make_turn();
    EXPECT_FALSE(message(result(true, "it broke")));
    EXPECT_EQ(turn->failure, "it broke");
    EXPECT_FALSE(message(result(false)));
    EXPECT_EQ(turn->failure, std::nullopt);
    EXPECT_TRUE(message(idle()));
    EXPECT_EQ(turn->failure, std::nullopt);
}

TEST_F(ClaudeTurnEvents, AMessageIsEvidenceForTheRunsOwnMessageAndIsShown) {
    make_turn();
    EXPECT_FALSE(message(assistant("u1", json::array({text_block("Hi there")}))));
    // Index 0 is the operation "op-own" from make_turn. Any output of the agent proves that its
    // message arrived, so the entry moves to Seen and gets a time for a later check.
    const auto& own = turn->proof.messages.entries().at(0);
    EXPECT_EQ(own.state, delivery::WaitingState::Seen);
    EXPECT_TRUE(own.check_at);
    EXPECT_FALSE(overlay(session).blocks.empty());
}

TEST_F(ClaudeTurnEvents, ContextUsageIsKeptForABaseSessionOnly) {
    // Arrays are spelled out with json::array because braces alone turn a list of pairs that start
    // with a string into an object.
    const json usage{{"categories", json::array({json{{"name", "System prompt"}, {"tokens", 3000}, {"kind", "used"}}})},
                     {"totalTokens", 5000},
                     {"rawMaxTokens", 200000},
                     {"model", "claude-opus"},
                     {"memoryFiles", json::array()},
                     {"mcpTools", json::array()},
                     {"autoCompactThreshold", 160000},
                     {"isAutoCompactEnabled", true}};
    // Two things must hold: the query worked, and it found a row. A failed query therefore reads
    // as "not stored".
    auto stored = [&](const std::string& id) {
        auto row = pool_->query_optional("SELECT snapshot_json FROM chat_context_usage WHERE app_session_id = $1", {id});
        return row && *row;
    };
    make_turn();
    EXPECT_FALSE(event(json{{"event", "contextUsage"}, {"usage", usage}}));
    EXPECT_TRUE(stored(session));
    ASSERT_EQ(stream_events("runtime").size(), 1u);
    // Kept again: one row per session.
    EXPECT_FALSE(event(json{{"event", "contextUsage"}, {"usage", usage}}));
    auto rows = pool_->query("SELECT app_session_id FROM chat_context_usage");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);

    // A usage that does not read changes nothing and ends nothing.
    EXPECT_FALSE(event(json{{"event", "contextUsage"}, {"usage", "nope"}}));
    EXPECT_EQ(turn->failure, std::nullopt);
    // Taking the log proves that the unreadable usage was noticed and reported, not silently
    // passed over.
    EXPECT_NE(platform::log::capture_take().find("Claude context usage of session " + session + " was not kept"),
              std::string::npos);
    platform::log::capture_start();

    const std::string scoped = session + "::skills-agent";
    // The old turn is let go before the next is built, so the two do not overlap on the same run.
    turn.reset();
    make_turn({}, scoped);
    EXPECT_FALSE(event(json{{"event", "contextUsage"}, {"usage", usage}}));
    // The "::" suffix marks the session as a scoped one; its usage is accepted without ending the
    // turn but no row is written under its id.
    EXPECT_FALSE(stored(scoped));
    EXPECT_EQ(stream_events("runtime").size(), 2u);
}

TEST_F(ClaudeTurnEvents, OnlyTheLeadAgentsQuestionsAreNotified) {
    make_turn();
    // The same input serves all the calls, so the notices can be told apart by their tool call id
    // alone.
    const json question{{"questions", json::array({json{{"question", "Which one?"},
                                                        {"header", "Pick"},
                                                        {"options", json::array({json{{"label", "A"}}, json{{"label", "B"}}})},
                                                        {"multiSelect", false}}})}};
    // The lead asks twice in one message; a block without a text id is left out.
    EXPECT_FALSE(message(assistant("u1", json::array({tool_use("ask-1", "AskUserQuestion", question),
                                                      tool_use("ask-2", "AskUserQuestion", question),
                                                      json{{"type", "tool_use"}, {"id", 5}, {"name", "AskUserQuestion"},
                                                           {"input", question}}}))));
    auto sent = notices->taken();
    // Three blocks were sent and two notices are expected: the block whose id is the number 5
    // gives nothing to name the notice by, and it does not keep the other two from being sent.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].agent, "Claude");
    EXPECT_EQ(sent[0].item_id, "ask-1");
    EXPECT_EQ(sent[0].session_id, session);
    EXPECT_EQ(sent[0].run_id, run_id);
    EXPECT_EQ(sent[0].project_directory, "/p");
    EXPECT_EQ(sent[1].item_id, "ask-2");
    // A subagent's question is not the lead's.
    EXPECT_FALSE(message(assistant("u2", json::array({tool_use("ask-3", "AskUserQuestion", question)}), "call-x")));
    EXPECT_TRUE(notices->taken().empty());
}

// --- subagent views ----------------------------------------------------------------------------------------------

TEST_F(ClaudeTurnEvents, ATaskStartLinksTheCallRowInEveryViewThatShowsIt) {
    make_turn();
    // The lead starts subagent A with call-a; A starts subagent B with call-b.
    EXPECT_FALSE(message(assistant("u1", json::array({tool_use("call-a", "Task", json{{"prompt", "look"}})}))));
    // Before the task start nothing says that "call-a" is a subagent, so it is shown as a plain
    // call row.
    const auto main_before = overlay(session);
    EXPECT_EQ(block_ids(main_before), std::vector<std::string>{"tool:call-a:call"});
    EXPECT_FALSE(message(task_started("agent-a", "call-a")));
    EXPECT_TRUE(turn->projection.links.contains("call-a"));
    // The linked call is shown by the subagent's own timeline, not as a call row.
    EXPECT_TRUE(block_ids(overlay(session)).empty());

    // The parent "call-a" sends this message to the view of agent-a, which works because the link
    // was made by the task start above.
    EXPECT_FALSE(message(assistant("u2", json::array({tool_use("call-b", "Task", json{{"prompt", "deeper"}})}), "call-a")));
    ASSERT_NE(turn->subagents.view("agent-a"), nullptr);
    const auto view_before = overlay("agent-a");
    EXPECT_FALSE(view_before.blocks.empty());
    // Read right before the second task start: an equal revision afterwards means that the lead's
    // overlay was not written in between, not merely that it looks the same.
    const auto main_unchanged = overlay(session).revision;
    EXPECT_FALSE(message(task_started("agent-b", "call-b")));
    EXPECT_TRUE(turn->subagents.view("agent-a")->links.contains("call-b"));
    // The revision rises with a write, so this shows that the removal of the call row reached the
    // stored overlay and not just the view in memory.
    EXPECT_GT(overlay("agent-a").revision, view_before.revision);
    for (const auto& id : block_ids(overlay("agent-a"))) EXPECT_NE(id, "tool:call-b:call");
    // The lead's view does not show call-b: it is not written again.
    EXPECT_EQ(overlay(session).revision, main_unchanged);
}

// Follows a subagent whose saved rows cannot be read. The completion must still go out, or a
// client would show the subagent as running for ever; and a repeated end must not send it twice.
TEST_F(ClaudeTurnEvents, AnEndedSubagentIsSettledOnceAndCompletedEvenWhenSettlingFails) {
    // Every saved-history request fails: the settling cannot read the rows.
    make_turn({json{{"match", json::object()}, {"actions", json::array({json{{"answer", {{"error", "no transcript"}}}}})}}});
    EXPECT_FALSE(message(task_started("agent-a", "call-a")));
    EXPECT_FALSE(message(assistant("u2", json::array({text_block("working")}), "call-a")));
    EXPECT_FALSE(overlay("agent-a").blocks.empty());
    // A settling holds the application handle until it has ended, its completion sent.
    const auto app_holders = app.use_count();
    EXPECT_FALSE(message(task_ended("agent-a")));
    // Counts by thread, so a completion of another timeline would not be taken for that of the
    // subagent.
    auto completed_of_a = [&] {
        std::size_t n = 0;
        for (const auto& e : stream_events("completed")) n += e["threadId"] == "agent-a" ? 1 : 0;
        return n;
    };
    // The settling runs beside the turn, so event() returns before the completion is out and the
    // test has to wait for it.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return completed_of_a() == 1; }));
    // A second end of the same subagent settles nothing again.
    EXPECT_FALSE(message(task_ended("agent-a")));
    // Without this wait the count below could be 1 just because a second settling had not finished
    // yet. Once the holders are back to their old number, a second completion would already be
    // among the events.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return app.use_count() == app_holders; }));
    EXPECT_EQ(completed_of_a(), 1u);
    const auto completed = stream_events("completed");
    ASSERT_FALSE(completed.empty());
    // A subagent has no run or turn of its own, so its id fills these fields too, and there is no
    // operation to name.
    EXPECT_EQ(completed.back()["runId"], "agent-a");
    EXPECT_EQ(completed.back()["turnId"], "agent-a");
    EXPECT_TRUE(completed.back()["operationId"].is_null());
    // Shows that the settling really took the failing path; otherwise the test could pass on a
    // read that worked.
    EXPECT_NE(platform::log::capture_take().find("Could not move the saved rows of the Claude subagent 'agent-a'"),
              std::string::npos);
    platform::log::capture_start();
}

TEST_F(ClaudeTurnEvents, AtTheEndEachUnsettledViewGetsOneEvent) {
    for (bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "completed");
        // Drops the events recorded in the first round, so that the counts below start from zero.
        app->clear();
        // The views are built without a turn or a host, since the closing needs just the request
        // and the list of subagents.
        subagents::live::RunSubagents live(session);
        ASSERT_TRUE(live.task_event(task_started("agent-a", "call-a"), 1));
        ASSERT_TRUE(live.task_event(task_started("agent-b", "call-b"), 1));
        // Agent-a is marked as settled beforehand, which leaves agent-b as the one view that the
        // closing may report.
        ASSERT_TRUE(live.settle("agent-a"));
        views::stop_open_subagents(request(session), live, stopped);
        const auto ended = stream_events(stopped ? "aborted" : "completed");
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0]["threadId"], "agent-b");
        EXPECT_EQ(ended[0]["runId"], "agent-b");
        EXPECT_TRUE(stream_events(stopped ? "completed" : "aborted").empty());
        // The closing marks what it reports as settled. That is why the second call below finds
        // nothing to do.
        EXPECT_TRUE(live.unsettled().empty());
        // Closing again emits nothing more.
        views::stop_open_subagents(request(session), live, stopped);
        EXPECT_EQ(stream_events(stopped ? "aborted" : "completed").size(), 1u);
    }
}

// A lead's SendMessage is shown in the subagent's view from the saved history. The read runs in
// the background and hands its result to the turn through the lead_reads queue; here the test
// takes it from the queue and passes it on itself, as no loop is running.
TEST_F(ClaudeTurnEvents, LeadMessagesAreReadForASubagentAndALateReadIsDropped) {
    const json history{{"messages", json::array({json{{"type", "user"},
                                                      {"uuid", "lead-1"},
                                                      {"origin", {{"kind", "coordinator"}}},
                                                      {"timestamp", "2099-01-01T00:00:00Z"},
                                                      {"message", {{"role", "user"}, {"content", "Also check B"}}}}})}};
    make_turn({history_rule(json{{"method", "subagentHistory"}}, history)});
    // A read holds the host until it has ended: what holds it before any.
    const auto host_holders = hosts.back().use_count();
    EXPECT_FALSE(message(task_started("agent-a", "call-a")));
    // The uuid also makes the tool call id, such as "send-u1", so each call counts as a new
    // message to the subagent.
    auto send_to_a = [&](const std::string& uuid) {
        EXPECT_FALSE(message(assistant(uuid, json::array({tool_use("send-" + uuid, "SendMessage", json{{"to", "agent-a"}, {"message", "Also check B"}})}))));
    };
    send_to_a("u1");
    // A message of the subagent starts the read; its result comes back to the turn.
    EXPECT_FALSE(message(assistant("u2", json::array({text_block("on it")}), "call-a")));
    // The time limit keeps a read that was never started from hanging the test. The result has two
    // layers, both checked below: the timeout, and whether the queue gave an item.
    auto read = tovalo::testing::run(*rt, platform::async::timeout(20s, turn->lead_reads.recv()));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->agent_id, "agent-a");
    const auto asked = requests("subagentHistory");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["agentId"], "agent-a");
    // The request goes by the lead's native session, with the subagent named in a field of its
    // own.
    EXPECT_EQ(asked[0]["sessionId"], history::kHostNative);
    EXPECT_EQ(asked[0]["cwd"], "/p");
    EXPECT_EQ(asked[0]["limit"], 100);
    const auto before = overlay("agent-a").revision;
    ASSERT_TRUE(await(turn->show_lead_messages(std::move(**read))));
    EXPECT_GT(overlay("agent-a").revision, before);

    // A read whose result arrives once the turn's queue is closed is dropped.
    send_to_a("u3");
    // Closed before the subagent's next message, because it is that message which starts the read.
    // Its result then finds no open queue.
    turn->lead_reads.close();
    EXPECT_FALSE(message(assistant("u4", json::array({text_block("more")}), "call-a")));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return requests("subagentHistory").size() == 2; }));
    // The request having arrived does not mean that the read is over. Just when the host has lost
    // its extra holder is the empty queue below a real finding and not a matter of timing.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return hosts.back().use_count() == host_holders; }));
    EXPECT_FALSE(turn->lead_reads.try_recv());
}

// --- streamed replies ----------------------------------------------------------------------------------------------

json stream_start(const std::string& message_id) {
    // Names the message that the pieces after it belong to. A text_delta carries no id itself, so
    // the start has to come first; "msg-1" then gives the reply row "msg-1:text".
    return json{{"type", "stream_event"}, {"event", {{"type", "message_start"}, {"message", {{"id", message_id}}}}}};
}
json text_delta(const std::string& text) {
    return json{{"type", "stream_event"},
                {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
}

// Every publish reads, rewrites and sends the whole overlay: the pieces of a
// streamed reply are published once per interval, on the turn's clock, which
// the test moves by hand. The "blocks" events come through the relay link of
// a session a phone follows, one per overlay write, uncoalesced.
class ClaudeTurnStreaming : public ClaudeTurnEvents {
protected:
    void SetUp() override {
        ClaudeTurnEvents::SetUp();
        // The link must be in the application, and the session followed, before the first event is
        // published, or the blocks events would be missing from what the tests count.
        app->manage<services::device_link_client::DeviceLinkClient>(link);
        link->grant_interest(session);
    }
    void make_streaming_turn(std::vector<json> rules = {}) {
        make_turn(std::move(rules));
        // Set after the turn is made and before it gets its first event, so all intervals are
        // measured on the manual clock.
        turn->clock = clock;
    }
    // Returns everything sent since the test began, in order. Callers that want one stretch
    // remember the size before it and read from there.
    std::vector<json> blocks_events() const {
        std::vector<json> events;
        for (const auto& admitted : link->admitted()) {
            if (admitted.payload.value("event", "") == "blocks") events.push_back(admitted.payload);
        }
        return events;
    }
    // The text of the reply row of `message_id` in a blocks event; empty without one.
    static std::string reply_text(const json& event, const std::string& message_id) {
        // Needs a payload that has a liveOverlay: reading a missing key of a const json is
        // undefined. Check that the event is "blocks" before calling this.
        for (const auto& block : event["liveOverlay"]["blocks"]) {
            if (block.value("id", "") == message_id + ":text") return block.value("text", "");
        }
        return {};
    }

    // Shared with the turn, so an advance here is seen there at once. It stands still otherwise,
    // which makes "at one instant" exact.
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    std::shared_ptr<tovalo::testing::RecordingDeviceLink> link = std::make_shared<tovalo::testing::RecordingDeviceLink>();
};

// Streams 50 and then 200 pieces and compares what was sent. The number of writes must not depend
// on the number of pieces, and the bytes must grow about as the text does.
TEST_F(ClaudeTurnStreaming, AStreamedReplyIsWrittenOncePerIntervalHoweverManyItsPieces) {
    make_streaming_turn();
    struct Cost {
        std::size_t writes = 0;
        std::size_t bytes = 0;
    };
    // `n` pieces at one instant, then the interval passes.
    const auto stream = [&](std::size_t n) {
        const std::string message_id = fmt::format("msg-{}", n);
        // A whole interval passes first, so that the last write of the reply before does not hold
        // back the first piece of this one.
        clock->advance(chat::runs::stream_events::kStreamedRowInterval);
        const auto before = blocks_events().size();
        EXPECT_FALSE(message(stream_start(message_id)));
        for (std::size_t i = 0; i < n; ++i) EXPECT_FALSE(message(text_delta("word ")));
        // The first piece at once, the others held back.
        const auto burst = blocks_events();
        // The start has no text to show and causes no write; the one event comes from the first
        // piece.
        EXPECT_EQ(burst.size() - before, 1u);
        // The clock has not moved since the first piece was written, so the interval counted from
        // that write ends exactly here.
        EXPECT_EQ(turn->streamed.due_at(), clock->monotonic_now() + chat::runs::stream_events::kStreamedRowInterval);
        // One millisecond short of the interval, publish_held must leave the pieces alone; the
        // last millisecond below makes them due.
        clock->advance(chat::runs::stream_events::kStreamedRowInterval - 1ms);
        EXPECT_TRUE(await(turn->publish_held(false)));
        EXPECT_EQ(blocks_events().size(), burst.size());
        clock->advance(1ms);
        EXPECT_TRUE(await(turn->publish_held(false)));
        // With nothing held back there is no due time, so a loop waiting on it would not wake for
        // nothing.
        EXPECT_EQ(turn->streamed.due_at(), std::nullopt);
        const auto events = blocks_events();
        std::string whole;
        for (std::size_t i = 0; i < n; ++i) whole += "word ";
        EXPECT_EQ(reply_text(events.back(), message_id), whole);
        Cost cost;
        for (std::size_t i = before; i < events.size(); ++i) {
            ++cost.writes;
            cost.bytes += events[i].dump().size();
        }
        return cost;
    };
    const auto small = stream(50);
    const auto large = stream(200);
    // One write for the first piece and one for all the rest.
    EXPECT_EQ(small.writes, 2u);
    EXPECT_EQ(large.writes, small.writes);
    // Each write carries the overlay once: bytes grow with the reply, not with its square.
    EXPECT_LT(large.bytes, small.bytes * 6) << "small " << small.bytes << ", large " << large.bytes;
}

TEST_F(ClaudeTurnStreaming, AnyOtherChangeIsPublishedAtOnceWithTheHeldBackPieces) {
    make_streaming_turn();
    EXPECT_FALSE(message(stream_start("msg-1")));
    EXPECT_FALSE(message(text_delta("Hel")));
    EXPECT_FALSE(message(text_delta("lo")));
    // The clock stands still, so "lo" is held back and the stored reply stays at "Hel".
    ASSERT_EQ(blocks_events().size(), 1u);
    EXPECT_EQ(reply_text(blocks_events().back(), "msg-1"), "Hel");
    // A tool call of the same message is no streamed piece.
    EXPECT_FALSE(message(assistant("u1", json::array({tool_use("t1", "Read", json{{"file_path", "/a"}})}))));
    const auto events = blocks_events();
    // One more event, not two: the held text and the tool call go out in the same write, so a
    // reader does not see the call ahead of the text before it.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(reply_text(events.back(), "msg-1"), "Hello");
    EXPECT_EQ(turn->streamed.due_at(), std::nullopt);
}

TEST_F(ClaudeTurnStreaming, TheHeldBackPiecesArePublishedWhenTheTurnEnds) {
    for (const bool aborted : {false, true}) {
        SCOPED_TRACE(aborted ? "stopped" : "ended");
        // The ending settles the run: each case has a run of its own.
        guards.clear();
        // Replaces the run from SetUp before make_streaming_turn copies the id.
        run_id = begin_run();
        const auto before = blocks_events().size();
        make_streaming_turn();
        const std::string message_id = aborted ? "msg-stopped" : "msg-ended";
        EXPECT_FALSE(message(stream_start(message_id)));
        EXPECT_FALSE(message(text_delta("first ")));
        EXPECT_FALSE(message(text_delta("and last")));
        EXPECT_EQ(reply_text(blocks_events().back(), message_id), "first ");
        // Set directly on the turn to take the stopped path, and before finish, which is handed
        // the turn.
        turn->aborted = aborted;
        (void)await(finish(std::move(turn)));
        const auto events = blocks_events();
        // Looks through all events of this round rather than the last one, because the ending may
        // write the overlay again after the text was shown.
        bool shown = false;
        for (std::size_t i = before; i < events.size(); ++i) {
            shown = shown || reply_text(events[i], message_id) == "first and last";
        }
        EXPECT_TRUE(shown);
    }
}

// A subagent's last pieces, held back, are written before its view is
// settled: the settling moves the saved rows out of the overlay, and a write
// after it would bring them back.
TEST_F(ClaudeTurnStreaming, ASubagentsHeldBackPiecesAreWrittenBeforeItsViewIsSettled) {
    // The settling's read of the saved history fails; it ends all the same.
    make_streaming_turn({json{{"match", json::object()}, {"actions", json::array({json{{"answer", {{"error", "none"}}}}})}}});
    // Puts the parent on the outer message, next to "type", as assistant() does. The stream
    // helpers have no parameter for it.
    const auto of_agent = [](json message) {
        message["parent_tool_use_id"] = "call-a";
        return message;
    };
    EXPECT_FALSE(message(assistant("u1", json::array({tool_use("call-a", "Task", json{{"prompt", "look"}})}))));
    EXPECT_FALSE(message(task_started("agent-a", "call-a")));
    EXPECT_FALSE(message(of_agent(stream_start("msg-a"))));
    EXPECT_FALSE(message(of_agent(text_delta("first "))));
    EXPECT_FALSE(message(of_agent(text_delta("and last"))));
    // Makes sure that there is something to lose: without held pieces the order checked below
    // would prove nothing.
    ASSERT_NE(turn->streamed.due_at(), std::nullopt);
    EXPECT_FALSE(message(task_ended("agent-a")));
    // Checked as soon as event() returns, so the pieces were written within the handling of the
    // end and not at a later interval.
    EXPECT_EQ(turn->streamed.due_at(), std::nullopt);

    // In the order the relay sent them: the last text, then the completion.
    // Some payloads carry a null thread.
    const auto text_of = [](const json& event, const char* key) {
        const auto found = event.find(key);
        return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    // The place of the first matching event of agent-a among all that the link was given. Places
    // can be compared between calls, as the list just grows at its end.
    const auto position = [&](auto matches) -> std::optional<std::size_t> {
        const auto admitted = link->admitted();
        for (std::size_t i = 0; i < admitted.size(); ++i) {
            if (text_of(admitted[i].payload, "threadId") == "agent-a" && matches(admitted[i].payload)) return i;
        }
        return std::nullopt;
    };
    const auto completed = [&](const json& event) { return text_of(event, "event") == "completed"; };
    ASSERT_TRUE(tovalo::testing::eventually([&] { return position(completed).has_value(); }));
    const auto last_text = position([&](const json& event) {
        // The order of the two conditions matters: reply_text may be asked just for a blocks
        // event, since a completion need not carry an overlay.
        return text_of(event, "event") == "blocks" && reply_text(event, "msg-a") == "first and last";
    });
    ASSERT_TRUE(last_text.has_value()) << "the last pieces were not written before the settling";
    EXPECT_LT(*last_text, *position(completed));
}

} // namespace
} // namespace tovalo::agents::claude::run::turn
