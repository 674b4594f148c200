// Whole Claude runs against the scripted host: the start with its refusals,
// the "open" and "send" requests, the turn's loop with steering, the ending
// with its saved-history checks, and the clean-up that leaves RUNS only once
// the host has stopped.
#include "agents/claude/history/history_host_fixture.hpp"

#include "agents/claude/run/registry.hpp"
#include "agents/claude/run/runs.hpp"
#include "agents/claude/run/start.hpp"
#include "agents/claude/run/take_back.hpp"
#include "agents/claude/run/turn/execute.hpp"
#include "agents/claude/permissions/pending.hpp"
#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/accounts/snapshot.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "chat/outbox/entry_fixtures.hpp"
#include "chat/outbox/storage/persistence.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/error_log_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::run {
namespace {

using chat::contracts::ChatSendStatus;
using chat::send::ChatSendError;
using chat::send::ChatSendOutcome;
using nlohmann::json;
using namespace std::chrono_literals;

// Builds one rule of the host's script: the fields a request must have, and the actions the host
// then carries out in the order given. That order is what most of the tests below rely on.
json on(json match, json actions) { return json{{"match", std::move(match)}, {"actions", std::move(actions)}}; }
// The empty object stands for a plain success, for requests whose result the run does not look
// into.
json answer(json result = json::object()) { return json{{"answer", {{"result", std::move(result)}}}}; }
json host_message(json message, int delay_ms = 0) {
    json action{{"event", {{"event", "message"}, {"message", std::move(message)}}}};
    // The delay is written only when there is one, so an event without it follows the action
    // before it directly.
    if (delay_ms > 0) action["delay_ms"] = delay_ms;
    return action;
}
// The report that the host has finished its work. Scripts that leave it out keep the turn running
// until something else ends it.
json idle() { return json{{"type", "system"}, {"subtype", "session_state_changed"}, {"state", "idle"}}; }
// The id inside the message is derived from the uuid, "u1" giving "msg-u1", so replies with
// different uuids also count as different messages.
json reply(const std::string& uuid, const std::string& text) {
    return json{{"type", "assistant"},
                {"uuid", uuid},
                {"message", {{"id", "msg-" + uuid}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
}
// A result message alone does not end the turn; the idle report or an abort has to follow.
json success() {
    return json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"stop_reason", "end_turn"},
                {"duration_ms", 5}};
}
// The text given here is what the run reports as its error, both in the "failed" event and in the
// error log.
json failure_result(const std::string& text) {
    return json{{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true}, {"result", text},
                {"duration_ms", 5}};
}
// The rule matches on the method alone, so each message asked about gets the same answer. Tests
// that need different answers for different messages use saved_for.
json saved_is(bool saved) { return on({{"method", "messageSaved"}}, json::array({answer({{"saved", saved}})})); }
// Saved for the messages sent with these texts, not for any other.
json saved_for(std::vector<std::string> texts) {
    json sends = json::array();
    // Each text adds one "send" to look for, tied to the question by message id. If "Hello" went
    // out as m1 and "More" as m2 and only "Hello" is listed, asking about m1 gives true and asking
    // about m2 gives false.
    for (auto& text : texts) sends.push_back(json{{"method", "send"}, {"text", std::move(text)}});
    return on({{"method", "messageSaved"}},
              json::array({json{{"answer_since", {{"match", std::move(sends)}, {"same", "messageId"}}},
                                {"before", {{"result", {{"saved", false}}}}},
                                {"after", {{"result", {{"saved", true}}}}}}}));
}
json opens() { return on({{"method", "open"}}, json::array({answer()})); }
// The run's own message: answered, replied to and finished.
json own_send(json extra = json::array()) {
    // The answer to "send" comes first, then the reply and the result. Extra actions are played
    // after these, so an idle report passed as extra arrives when the work is already finished.
    json actions = json::array({answer(), host_message(reply("u1", "Hi")), host_message(success())});
    for (auto& action : extra) actions.push_back(std::move(action));
    return on({{"method", "send"}, {"text", "Hello"}}, std::move(actions));
}
json own_send_then_idle() { return own_send(json::array({host_message(idle())})); }

// The starter is taken as a shared pointer by value so that the coroutine keeps it alive. The
// function that starts the run returns, and drops its own pointer, long before the run has ended.
platform::async::Task<ChatSendOutcome> start_with(std::shared_ptr<HostClaudeRunStarter> starter,
                                                  chat::send::ChatSendRequest request, std::string model,
                                                  std::string effort) {
    co_return co_await starter->send(std::move(request), std::move(model), std::move(effort));
}

// Fixture for whole runs. It resets the process-wide state they touch, meaning the registry of
// live runs, the account readings and the global app handle, so that no test sees what another one
// left.
class ClaudeRunStart : public history::ClaudeHistoryHost {
protected:
    void SetUp() override {
        ClaudeHistoryHost::SetUp();
        RUNS().clear();
        runtime::accounts::snapshot::reset_readings_for_tests();
        // The run id comes from the chat's own bookkeeping and not from a constant; the requests
        // and the cancels of a test all use this one.
        run_id = begin_run();
        // Failed runs are written to this repository, which error_rows reads back through the same
        // database pool.
        app->manage<db_utils::ErrorLogRepository>(std::make_shared<db_utils::ErrorLogRepository>(pool_));
        // The handle is global to the process, so a leftover one is cleared first and the setting
        // that follows is asserted.
        platform::shell::reset_global_app_handle_for_tests();
        ASSERT_TRUE(platform::shell::set_global_app_handle(app));
        platform::log::capture_start();
    }
    void TearDown() override {
        // The registry is emptied before the base fixture goes, so that no entry holds on to a run
        // and its host after the test.
        RUNS().clear();
        (void)platform::log::capture_take();
        platform::shell::reset_global_app_handle_for_tests();
        ClaudeHistoryHost::TearDown();
    }

    // The default grace is long enough that a test ending by it would be noticeably slow. Tests in
    // which a joined message stays unconfirmed pass 300 ms, because there the grace has to run
    // out.
    RunStartOptions start_options(std::chrono::milliseconds grace = 10s) {
        RunStartOptions o;
        o.host = options();
        o.timings.grace = grace;
        return o;
    }
    chat::send::ChatSendRequest request(const std::string& operation_id = "op-1", const std::string& text = "Hello") {
        chat::send::ChatSendRequest r;
        r.session_id = session;
        r.operation_id = operation_id;
        r.run_id = run_id;
        r.prompt_text = text;
        r.attachments = std::vector<json>{};
        r.app = app;
        r.settings = app->try_state<db_utils::SettingsRepository>();
        return r;
    }
    // Returns while the run is still going, which lets a test steer it, cancel it or look at its
    // registry entry.
    tovalo::testing::Started<ChatSendOutcome> start(chat::send::ChatSendRequest r, RunStartOptions o,
                                                    std::string effort = "default") {
        auto starter = std::make_shared<HostClaudeRunStarter>(std::move(o));
        return tovalo::testing::start(*rt, start_with(starter, std::move(r), "opus", std::move(effort)));
    }
    ChatSendOutcome finished(tovalo::testing::Started<ChatSendOutcome>& started) {
        EXPECT_TRUE(started.wait()) << "the run did not end";
        // The expectation above only records the failure and goes on. The throw leaves the test
        // before take() is called on a run that has no outcome yet.
        if (!started.done()) throw std::runtime_error("the run did not end");
        return started.take();
    }
    ChatSendOutcome run_once(chat::send::ChatSendRequest r, RunStartOptions o, std::string effort = "default") {
        auto started = start(std::move(r), std::move(o), std::move(effort));
        return finished(started);
    }
    // The live run of the session, once it is registered.
    std::shared_ptr<ActiveRun> live_run() {
        std::shared_ptr<ActiveRun> live;
        // The entry appears some time after start() returns, hence the polling. The test keeps the
        // shared pointer, so it can still look at the run after the registry has dropped it.
        EXPECT_TRUE(tovalo::testing::eventually([&] { return (live = RUNS().find(session)) != nullptr; }));
        return live;
    }
    // Gives an empty string when the query fails, there is no row or the id is null. The test of
    // an early abort uses this to show that nothing was claimed.
    std::string message_id_of(const std::string& operation_id) {
        auto row = pool_->query_optional(
            "SELECT native_message_id FROM claude_operations WHERE app_session_id = $1 AND operation_id = $2",
            {session, operation_id});
        if (!row || !*row) return {};
        return (*row)->text("native_message_id").value_or("");
    }
    std::vector<json> sends_with(const std::string& text) const {
        std::vector<json> found;
        // Picks sends by their exact text, since the message ids are made during the run and are
        // not known to the test beforehand.
        for (auto& send : requests("send")) {
            if (send.value("text", "") == text) found.push_back(std::move(send));
        }
        return found;
    }
    // A steering request carries the same session and run id as the run's own; it differs by
    // operation id and text.
    chat::send::ChatSendRequest joined(const std::string& operation_id, const std::string& text) {
        auto r = request(operation_id, text);
        return r;
    }
    // Blocks until the turn has answered the steer, so two calls in a row reach the turn in that
    // order.
    ChatSendOutcome steer_now(chat::send::ChatSendRequest r) { return tovalo::testing::run(*rt, steer_live_run(std::move(r))); }
    std::vector<std::pair<std::string, json>> error_rows() {
        std::vector<std::pair<std::string, json>> out;
        auto rows = pool_->query("SELECT context, message, metadata FROM error_logs ORDER BY rowid");
        // A failed query looks like an empty log, so a test that polls for one row goes on waiting
        // instead of passing by mistake.
        if (!rows) return out;
        for (const auto& row : *rows) {
            out.emplace_back(row.text("message").value_or(""),
                             json{{"context", row.text("context").value_or("")},
                                  {"metadata", json::parse(row.text("metadata").value_or("{}"))}});
        }
        return out;
    }

    // Set in SetUp and then left alone, also when one test makes several runs in a row.
    std::string run_id;
};

// --- a whole run -------------------------------------------------------------------------------------------------

TEST_F(ClaudeRunStart, ARunOpensSendsFollowsTheHostAndLeavesNoTraceOnceStopped) {
    // The idle report comes a second later, so the live run can be seen.
    scenario({opens(), own_send(json::array({host_message(idle(), 1000)})), saved_is(true)});
    auto started = start(request(), start_options());
    // Taken before the outcome is awaited, because by the time the run has answered, its entry is
    // already gone from the registry.
    auto live = live_run();
    ASSERT_TRUE(live);
    auto outcome = finished(started);
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The id was made during the run, so the stored claim is the reference. The outcome, the
    // "send", the live run and the "completed" event must all name this same id.
    const std::string message_id = message_id_of("op-1");
    EXPECT_EQ(outcome->status, ChatSendStatus::Sent);
    EXPECT_EQ(outcome->operation_id, "op-1");
    EXPECT_EQ(outcome->run_id, run_id);
    EXPECT_EQ(outcome->thread_id, history::kHostNative);
    EXPECT_EQ(outcome->turn_id, message_id);

    const auto open = requests("open");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["cwd"], "/p");
    EXPECT_EQ(open[0]["sessionId"], history::kHostNative);
    EXPECT_EQ(open[0]["model"], "opus");
    // The request sets no access mode, and the run then falls back to "plan". The effort "default"
    // is not passed on, so the field is missing altogether.
    EXPECT_EQ(open[0]["permissionMode"], "plan");
    EXPECT_FALSE(open[0].contains("effort"));
    EXPECT_TRUE(open[0]["appCapabilities"].contains("instructions"));
    EXPECT_TRUE(open[0]["appCapabilities"]["tools"].is_array());
    EXPECT_TRUE(open[0]["instructions"].is_string());
    const auto sent = requests("send");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["messageId"], message_id);
    EXPECT_EQ(sent[0]["text"], "Hello");

    // Cleaned up: no entry, the end signalled, nothing left to cancel.
    EXPECT_EQ(RUNS().find(session), nullptr);
    // The registry has let go of the run, but the pointer taken earlier still shows that its end
    // was signalled to anyone waiting on it.
    EXPECT_TRUE(live->ended.borrow());
    EXPECT_EQ(live->message_id.get(), message_id);
    // Outer none says that there was no such run to cancel. A cancel that stopped a run answers
    // with an engaged true instead.
    EXPECT_EQ(tovalo::testing::run(*rt, cancel(session, run_id)), (std::optional<std::expected<bool, std::string>>{}));
    EXPECT_EQ(stream_events("started").size(), 1u);
    const auto completed = stream_events("completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["turnId"], message_id);
    EXPECT_EQ(ledger_status("op-1"), "sent");
    EXPECT_FALSE(requests("close").empty());
}

TEST_F(ClaudeRunStart, TheOpenRequestCarriesThePermissionModeAndTheEffort) {
    struct Case {
        std::optional<std::string> access_mode;
        std::string effort;
        const char* permission_mode;
        std::optional<std::string> sent_effort;
    };
    const Case cases[] = {
        {std::nullopt, "default", "plan", std::nullopt},
        {"unrestricted", "high", "bypassPermissions", "high"},
        {"full-access", "", "auto", ""},
        {"full-auto", "low", "acceptEdits", "low"},
        {"read-only", "Default", "plan", "Default"},
    };
    // One script serves all the runs of this test; the recorded requests add up across them.
    scenario({opens(), own_send_then_idle(), saved_is(true)});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.access_mode.value_or("no mode") + "/" + c.effort);
        // Each run gets an operation id of its own, "op-1" to "op-5". With a repeated id the later
        // runs would meet an operation already delivered and would answer from it without sending.
        auto r = request("op-" + std::to_string(++n));
        r.access_mode = c.access_mode;
        auto outcome = run_once(std::move(r), start_options(), c.effort);
        EXPECT_TRUE(outcome) << outcome.error().message;
        const auto open = requests("open");
        ASSERT_EQ(open.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(open.back()["permissionMode"], c.permission_mode);
        // A missing field and an empty one are different things. Only the exact word "default"
        // drops the field: an empty effort is sent as an empty text, and "Default" with a capital
        // is sent unchanged.
        if (c.sent_effort) {
            EXPECT_EQ(open.back()["effort"], *c.sent_effort);
        } else {
            EXPECT_FALSE(open.back().contains("effort"));
        }
    }
    // A mode that is none of the four fails unadmitted before "open".
    auto r = request("op-bad");
    r.access_mode = "everything";
    auto outcome = run_once(std::move(r), start_options());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              ChatSendError::unadmitted(
                  "Invalid access mode 'everything'. Expected unrestricted, full-access, full-auto, or read-only"));
    // The count is still that of the five good runs, so the bad mode was refused before the host
    // was asked to open a session.
    EXPECT_EQ(requests("open").size(), static_cast<std::size_t>(n));
    EXPECT_EQ(RUNS().find(session), nullptr);
}

// --- the start's refusals ----------------------------------------------------------------------------------------

TEST_F(ClaudeRunStart, AThreadOfAnotherConversationIsRefusedAndItsHostStopped) {
    scenario({opens(), own_send_then_idle(), saved_is(true)});
    auto r = request();
    // The session's conversation is the host fixture's native id, so any other thread id is
    // foreign to it. The refusal comes after a host has been started but before "open".
    r.thread_id = "another-conversation";
    auto outcome = run_once(std::move(r), start_options());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ChatSendError::unadmitted(std::string(kClaudeChildThread)));
    EXPECT_TRUE(requests("open").empty());
    EXPECT_EQ(RUNS().find(session), nullptr);
    // The started host was stopped.
    EXPECT_EQ(requests("close").size(), 1u);
}

TEST_F(ClaudeRunStart, AnOccupiedEntryRefusesTheStartAndLeavesTheFirstRunAlone) {
    scenario({opens(), own_send_then_idle(), saved_is(true)});
    // An entry put in by hand, without a host: it only has to occupy the session's place in the
    // registry.
    auto first = make_active_run({"run-first", std::string(history::kHostNative), "default", "opus", "default", nullptr});
    RUNS().insert(session, first.run);
    auto outcome = run_once(request(), start_options());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ChatSendError::unadmitted(std::string(kSessionHasActiveRun)));
    EXPECT_EQ(RUNS().find(session), first.run);
    // The refused start may neither signal an abort to the run it found nor close that run's queue
    // of steers.
    EXPECT_FALSE(first.abort.borrow());
    EXPECT_FALSE(first.steers.finished());
    EXPECT_TRUE(requests("open").empty());
    // The single "close" belongs to the host of the refused start, since the first run has none.
    EXPECT_EQ(requests("close").size(), 1u);
}

// --- preparation -------------------------------------------------------------------------------------------------

TEST_F(ClaudeRunStart, AnAbortBetweenOpenAndTheClaimEndsBeforeSending) {
    // The answer to "open" is held back for half a second. This gives the cancel time to arrive
    // while the run is registered but has not yet claimed its operation.
    scenario({on({{"method", "open"}}, json::array({json{{"answer", {{"result", json::object()}}}, {"delay_ms", 500}}})),
              own_send_then_idle(), saved_is(true)});
    auto started = start(request(), start_options());
    ASSERT_FALSE(fake.host_records_of("request").empty());
    ASSERT_TRUE(live_run());
    // The cancel is started without waiting for it, because it and the run come to their ends
    // together; its own answer is collected after the run's outcome.
    auto cancelled = tovalo::testing::start(*rt, cancel(session, run_id));
    auto outcome = finished(started);
    ASSERT_FALSE(outcome);
    // Unadmitted, not uncertain: nothing was claimed and nothing was sent, so the message cannot
    // have reached the conversation.
    EXPECT_EQ(outcome.error(), ChatSendError::unadmitted(std::string(turn::kStoppedBeforeSending)));
    EXPECT_EQ(message_id_of("op-1"), "");  // nothing claimed
    EXPECT_TRUE(requests("send").empty());
    ASSERT_TRUE(cancelled.wait());
    EXPECT_EQ(cancelled.take(), (std::optional<std::expected<bool, std::string>>{true}));
}

TEST_F(ClaudeRunStart, AHostThatClosesAfterSendEndsUncertain) {
    // The host exits in place of answering, so the run cannot know whether the message was taken
    // in. That rules out both a plain success and an unadmitted refusal.
    scenario({opens(), on({{"method", "send"}}, json::array({json{{"exit", 0}}})), saved_is(true)});
    auto outcome = run_once(request(), start_options());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ChatSendError::Kind::Uncertain) << outcome.error().message;
    EXPECT_EQ(RUNS().find(session), nullptr);
}

TEST_F(ClaudeRunStart, AnOperationAnEarlierRunDeliveredAnswersItsResultWithoutASecondSend) {
    // The row has the operation id of the coming request but another run and message id, as an
    // earlier run would have left it.
    exec("INSERT INTO claude_operations (app_session_id, operation_id, native_message_id, run_id, display_text, "
         "attachments, created_at) VALUES ($1, 'op-1', 'native-earlier', 'run-old', 'Hello', '[]', 5)",
         {session});
    scenario({opens(), own_send_then_idle(), saved_is(true)});
    auto outcome = run_once(request(), start_options());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->status, ChatSendStatus::Sent);
    // The outcome names the run that did the sending, while the "completed" event checked below
    // carries the new run's id, so listeners of the new run still see it end.
    EXPECT_EQ(outcome->run_id, "run-old");
    EXPECT_EQ(outcome->turn_id, "native-earlier");
    EXPECT_TRUE(requests("send").empty());
    const auto completed = stream_events("completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["runId"], run_id);
    EXPECT_EQ(completed[0]["turnId"], "native-earlier");
}

// --- the loop ----------------------------------------------------------------------------------------------------

TEST_F(ClaudeRunStart, ARunAlreadyAbortedLeavesAtTheFirstTick) {
    // The host says nothing after the send: only the tick can end the loop.
    scenario({opens(), on({{"method", "send"}, {"text", "Hello"}},
                          json::array({json{{"answer", {{"result", json::object()}}}, {"delay_ms", 300}}})),
              saved_is(true)});
    auto started = start(request(), start_options());
    // The abort is recorded only once the "send" has gone out. Its answer is 300 ms away, so the
    // loop starts with the run already marked as aborted.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !requests("send").empty(); }));
    chat::runs::registry::record_aborted_chat_run(run_id);
    auto outcome = finished(started);
    // The record is global to the process and is taken back before any assertion can leave the
    // test.
    chat::runs::registry::forget_aborted_run(run_id);
    ASSERT_TRUE(outcome) << outcome.error().message;  // the saved history has the message
    EXPECT_EQ(stream_events("aborted").size(), 1u);
    EXPECT_TRUE(stream_events("completed").empty());
    // The aborted-runs path does not interrupt; the ending stops the host.
    EXPECT_TRUE(requests("interrupt").empty());
}

TEST_F(ClaudeRunStart, AnAbortDuringTheTurnInterruptsTheHostAndEndsAborted) {
    // The own message is finished here, but no idle report follows. The turn stays open, and only
    // the cancel can end it.
    scenario({opens(), own_send(), on({{"method", "interrupt"}}, json::array({answer()})), saved_is(true)});
    auto started = start(request(), start_options());
    auto live = live_run();
    // The message id is set once the operation has been claimed. Cancelling before that would take
    // the other path, the one that ends before sending.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return live->message_id.get().has_value(); }));
    auto cancelled = tovalo::testing::start(*rt, cancel(session, run_id));
    auto outcome = finished(started);
    ASSERT_TRUE(outcome) << outcome.error().message;  // the saved history has the message
    EXPECT_EQ(requests("interrupt").size(), 1u);
    EXPECT_EQ(stream_events("aborted").size(), 1u);
    EXPECT_TRUE(stream_events("completed").empty());
    ASSERT_TRUE(cancelled.wait());
    EXPECT_EQ(cancelled.take(), (std::optional<std::expected<bool, std::string>>{true}));
}

TEST_F(ClaudeRunStart, ADesktopToolCallIsAnsweredWhileTheTurnGoesOn) {
    // The event reaches the run through the turn's own loop, unlike the tool call tests that hand
    // such events to the calls directly.
    const json call{{"event", "toolCall"},
                    {"requestId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                    {"toolUseId", "tool-use-1"},
                    {"tool", "show_document"},
                    {"arguments", json::object()}};
    // The host goes idle once the call's result has reached it.
    scenario({opens(), own_send(json::array({json{{"event", call}}})),
              on({{"method", "toolResult"}}, json::array({answer(true), host_message(idle())})), saved_is(true)});
    auto outcome = run_once(request(), start_options());
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The idle report is scripted as part of the response to "toolResult". A call left unanswered
    // would keep the turn from going idle, and the run would not end.
    const auto results = requests("toolResult");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["requestId"], "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(results[0]["result"]["success"], false);  // no tool runtime here: a failed result
    EXPECT_EQ(stream_events("completed").size(), 1u);
    EXPECT_TRUE(stream_events("failed").empty());
}

TEST_F(ClaudeRunStart, TheOwnMessageIsProvenDuringTheTurnOnceTheTranscriptHasIt) {
    // Saved only some time after its "send": the first check finds nothing,
    // the check a second later proves it, and it leaves the outbox.
    auto queued = chat::outbox::testing::sending_entry("q-1");
    // The entry and the request share their operation id and session. That is how the proof finds
    // the entry to remove from the outbox.
    queued.operation_id = "op-1";
    queued.session_id = session;
    queued.selection_snapshot = tovalo::runtime::SessionChatSettingsPair{"opus", "default"};
    chat::outbox::storage::persistence::Entries entries{queued};
    // The callback ignores the stored list and returns the prepared one, so the outbox holds
    // exactly this entry whatever was there before.
    ASSERT_TRUE(await(chat::outbox::storage::persistence::mutate_session_entries_by(
        app, session, true, [entries](chat::outbox::storage::persistence::Entries) { return entries; })));
    // The answer turns true 300 ms after the "send" of the same message. A check before that finds
    // nothing, and the next one, a second later, falls well past the change.
    const json saved_later = on(
        {{"method", "messageSaved"}},
        json::array({json{{"answer_since", {{"match", {{"method", "send"}}}, {"same", "messageId"}, {"after_ms", 300}}},
                          {"before", {{"result", {{"saved", false}}}}},
                          {"after", {{"result", {{"saved", true}}}}}}}));
    // The host never goes idle: the turn runs until the test stops it.
    scenario({opens(), own_send(), saved_later, on({{"method", "interrupt"}}, json::array({answer()}))});
    auto started = start(request(), start_options());
    auto left_outbox = [&] {
        // A failed load counts as "not yet", so polling goes on and an unreadable outbox is not
        // taken for an empty one.
        auto stored = await(chat::outbox::storage::persistence::ensure_session_loaded(app, session));
        return stored && stored->empty();
    };
    ASSERT_TRUE(tovalo::testing::eventually(left_outbox));
    // This is the point of the test: the message was proven while the turn was still running and
    // not by the ending's checks.
    EXPECT_FALSE(started.done());
    auto cancelled = tovalo::testing::start(*rt, cancel(session, run_id));
    auto outcome = finished(started);
    ASSERT_TRUE(cancelled.wait());
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The early miss and the later hit would alone give two.
    EXPECT_GE(requests("messageSaved").size(), 3u);
    EXPECT_EQ(ledger_status("op-1"), "sent");
}

TEST_F(ClaudeRunStart, JoinsAndTakeBacksOfTheRunningTurn) {
    // The own message keeps the turn going; a take-back the host refuses
    // finally lets it go idle, and the grace ends it.
    scenario({opens(), own_send(), on({{"method", "send"}, {"text", "More"}}, json::array({answer()})),
              on({{"method", "cancel"}}, json::array({answer({{"cancelled", false}}), host_message(idle())})),
              saved_for({"Hello"})});
    auto started = start(request(), start_options(300ms));
    auto live = live_run();
    ASSERT_TRUE(tovalo::testing::eventually([&] { return live->message_id.get().has_value(); }));
    // The turn is named by the run's own message id. Take-backs must give this id, and joined
    // messages are answered with it too.
    const std::string turn_id = *live->message_id.get();

    auto first = steer_now(joined("op-j", "More"));
    ASSERT_TRUE(first) << first.error().message;
    // Sending, not sent: the host has accepted the message, but nothing has yet shown that it is
    // in the saved history.
    EXPECT_EQ(first->status, ChatSendStatus::Sending);
    EXPECT_EQ(first->operation_id, "op-j");
    EXPECT_EQ(first->run_id, run_id);
    EXPECT_EQ(first->thread_id, history::kHostNative);
    EXPECT_EQ(first->turn_id, turn_id);
    EXPECT_TRUE(first->accepted_at);
    EXPECT_EQ(ledger_status("op-j"), "sending");
    // Joined again while it waits: answered again, not sent again.
    auto again = steer_now(joined("op-j", "More"));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->operation_id, "op-j");
    // The repeat is recognised by its operation id, so the host still has a single "More".
    EXPECT_EQ(sends_with("More").size(), 1u);
    // A thread of another conversation is refused by the turn.
    auto foreign = joined("op-f", "Elsewhere");
    foreign.thread_id = "another-conversation";
    EXPECT_EQ(steer_now(std::move(foreign)), ChatSendOutcome(std::unexpected(ChatSendError::unadmitted(std::string(kClaudeChildThread)))));

    // Nothing to take back: false, without the host.
    EXPECT_EQ(tovalo::testing::run(*rt, take_back(session, turn_id, "op-none")), TakeBackOutcome::NotPending);
    // Checked before the real take-back, so that the single "cancel" counted below can only come
    // from op-j.
    EXPECT_TRUE(requests("cancel").empty());
    // Another turn id: not this run's to answer.
    EXPECT_EQ(tovalo::testing::run(*rt, take_back(session, "other-turn", "op-j")), TakeBackOutcome::NotApplicable);
    // The host does not confirm: false, and the message stays joined.
    EXPECT_EQ(tovalo::testing::run(*rt, take_back(session, turn_id, "op-j")), TakeBackOutcome::NotPending);
    // The host knows nothing of operation ids. The request names the native message id that was
    // stored when op-j was claimed.
    const auto cancels = requests("cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["messageId"], message_id_of("op-j"));

    // The host went idle with its answer to "cancel", and op-j is still unconfirmed. The 300 ms of
    // grace therefore run out before the turn ends.
    auto outcome = finished(started);
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The joined message Claude never confirmed is handed back.
    EXPECT_EQ(ledger_status("op-j"), "canceled");
}

TEST_F(ClaudeRunStart, AJoinBehindThreeHundredHostEventsIsStillAccepted) {
    // The host streams more events than its queue holds before it answers
    // the join's "send": the turn keeps receiving while it waits.
    json streaming = json::array({json{{"event", {{"event", "heartbeat"}}}, {"count", 300}}, answer(),
                                  host_message(idle())});
    // Both texts are listed as saved, so here the joined message ends as sent, where the test
    // before this one sees it canceled.
    scenario({opens(), own_send(), on({{"method", "send"}, {"text", "More"}}, std::move(streaming)),
              saved_for({"Hello", "More"})});
    auto o = start_options(300ms);
    // A turn that stopped receiving would leave the "send" unanswered until
    // this limit: the join would fail instead of sending.
    o.host.request_limit = 30s;
    auto started = start(request(), o);
    auto live = live_run();
    ASSERT_TRUE(tovalo::testing::eventually([&] { return live->message_id.get().has_value(); }));
    // The answer to this "send" lies behind the 300 heartbeats. The steer can succeed only if the
    // turn keeps taking events off the queue while it waits for that answer.
    auto joined_outcome = steer_now(joined("op-j", "More"));
    ASSERT_TRUE(joined_outcome) << joined_outcome.error().message;
    EXPECT_EQ(joined_outcome->status, ChatSendStatus::Sending);
    auto outcome = finished(started);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(ledger_status("op-j"), "sent");
}

TEST_F(ClaudeRunStart, ASteerStillQueuedWhenTheTurnEndsIsRefused) {
    // The stop waits on "close": the steer lands in the queue meanwhile. The
    // first "close" may also be that of the host a delivery check starts
    // while the turn has still to take the idle report the host sent before:
    // the steer comes after the turn's end either way. Whether the turn's end
    // refuses it at once or only once the stop is over depends on which the
    // turn meets first; only the refusal holds in every order.
    scenario({opens(), own_send_then_idle(), saved_is(true),
              on({{"method", "close"}}, json::array({json{{"answer", {{"result", nullptr}}}, {"delay_ms", 800}},
                                                     json{{"sleep_ms", 900}}, json{{"exit", 0}}}))});
    // The scripted "close" is answered after 800 ms and followed by a further sleep. The limit of
    // three seconds set next leaves room for that, so the host's stop is slow but not cut off.
    auto o = start_options();
    o.host.close_limit = 3s;
    auto started = start(request(), o);
    // A "close" is the sign that the host has been told to stop, so the steer is sent only from
    // here on.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !requests("close").empty(); }));
    auto steered = tovalo::testing::start(*rt, steer_live_run(joined("op-late", "Late")));
    auto outcome = finished(started);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_TRUE(steered.wait());
    // Deferred, not uncertain: the steer did not reach a turn, so the message can be sent later as
    // a turn of its own.
    EXPECT_EQ(steered.take(),
              ChatSendOutcome(std::unexpected(ChatSendError::deferred(std::string(kNoActiveTurnToSteer)))));
    EXPECT_TRUE(sends_with("Late").empty());
}

TEST_F(ClaudeRunStart, ASteerThatComesAfterTheHostsIdleReportIsRefusedUnsent) {
    // Every pass of the turn takes a waiting steer before a waiting host
    // event: the steer queued while the session opens is the first thing the
    // turn sees, though the host ended its work with its answer to "send".
    turn::ScopedTurnWaitInBranchOrderForTests in_order;
    // Two timings work together. "open" takes a second, so the steer is queued before the turn
    // begins; and the idle report comes before the answer to "send", so the host is already done
    // when the turn first looks at that steer.
    scenario({on({{"method", "open"}}, json::array({json{{"answer", {{"result", json::object()}}}, {"delay_ms", 1000}}})),
              on({{"method", "send"}, {"text", "Hello"}},
                 json::array({host_message(reply("u1", "Hi")), host_message(success()), host_message(idle()), answer()})),
              saved_is(true)});
    auto started = start(request(), start_options(300ms));
    // The run is registered while "open" is still unanswered, and only a registered run can be
    // steered.
    ASSERT_TRUE(live_run());
    auto steered = tovalo::testing::start(*rt, steer_live_run(joined("op-late", "Late")));
    auto outcome = finished(started);
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The late steer does not disturb the run's own message, which is still answered as sent.
    EXPECT_EQ(outcome->status, ChatSendStatus::Sent);
    ASSERT_TRUE(steered.wait());
    EXPECT_EQ(steered.take(),
              ChatSendOutcome(std::unexpected(ChatSendError::deferred(std::string(kNoActiveTurnToSteer)))));
    EXPECT_TRUE(sends_with("Late").empty());
    // The refusal comes before anything is claimed, so the ledger has no entry that would need to
    // be settled.
    EXPECT_FALSE(ledger_status("op-late"));
}

TEST_F(ClaudeRunStart, ANextRunRegisteredBeforeTheCleanUpSurvivesIt) {
    // The idle report comes a second late, which leaves time to put another run in the registry
    // while this one is still live.
    scenario({opens(), own_send(json::array({host_message(idle(), 1000)})), saved_is(true)});
    auto started = start(request(), start_options());
    ASSERT_TRUE(live_run());
    auto next = make_active_run({"run-next", std::string(history::kHostNative), "default", "opus", "default", nullptr});
    // This replaces the first run's entry under the same session key. The clean-up must therefore
    // remove an entry only if it is its own, or the next run could no longer be found, steered or
    // cancelled.
    RUNS().insert(session, next.run);
    auto outcome = finished(started);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(RUNS().find(session), next.run);
}

// --- the ending --------------------------------------------------------------------------------------------------

TEST_F(ClaudeRunStart, AFailedTurnWhoseMessageIsSavedAnswersTheSavedResultAndIsLogged) {
    scenario({opens(),
              on({{"method", "send"}, {"text", "Hello"}},
                 json::array({answer(), host_message(reply("u1", "Trying")), host_message(failure_result("it broke")),
                              host_message(idle())})),
              saved_is(true)});
    // The outcome answers whether the message was delivered, not whether the work went well. The
    // message is in the saved history, so the answer is sent, and the failure shows in the
    // "failed" event and the log.
    auto outcome = run_once(request(), start_options());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->status, ChatSendStatus::Sent);
    const auto failed = stream_events("failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error"], "it broke");
    EXPECT_TRUE(stream_events("completed").empty());
    // The log row is polled for, since the run's answer does not promise that the row has been
    // written by then.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return error_rows().size() == 1; }));
    const auto rows = error_rows();
    // The first part of each pair is the logged message. The context and the ids needed to trace
    // the run are in the second.
    EXPECT_NE(rows[0].first.find("Claude run failed: it broke"), std::string::npos) << rows[0].first;
    EXPECT_EQ(rows[0].second["context"], "claude_run");
    EXPECT_EQ(rows[0].second["metadata"]["appSessionId"], session);
    EXPECT_EQ(rows[0].second["metadata"]["runId"], run_id);
    EXPECT_EQ(rows[0].second["metadata"]["operationId"], "op-1");
}

TEST_F(ClaudeRunStart, AnUnsavedMessageEndsUncertainAndStillAnnouncesItsEnd) {
    scenario({opens(), own_send_then_idle(), saved_is(false)});
    auto outcome = run_once(request(), start_options());
    ASSERT_FALSE(outcome);
    // The turn itself ended well, yet the saved history lacks the message. The run may not claim
    // success, and it cannot say the message was not sent either.
    EXPECT_EQ(outcome.error(), ChatSendError::uncertain(std::string(turn::kNotConfirmedInSavedHistory)));
    // The end is announced all the same; without the event a listener would go on showing the run
    // as active.
    EXPECT_EQ(stream_events("completed").size(), 1u);
    EXPECT_EQ(RUNS().find(session), nullptr);
}

TEST_F(ClaudeRunStart, JoinedMessagesAreShownWhenSavedAndHandedBackWhenNot) {
    // Both joined messages wait in the outbox as sent steer entries.
    auto waiting = [&](const std::string& queue_id, const std::string& operation_id, const std::string& text) {
        auto e = chat::outbox::testing::sending_entry(queue_id);
        e.operation_id = operation_id;
        e.session_id = session;
        e.user_text = text;
        e.prompt_text = text;
        // Marks the entry as a message sent into a running turn, not one that starts a turn of its
        // own.
        e.send_mode = chat::outbox::model::records::WorkspaceChatOutboxSendMode::SteerRunning;
        e.selection_snapshot = tovalo::runtime::SessionChatSettingsPair{"opus", "default"};
        return e;
    };
    chat::outbox::storage::persistence::Entries entries{waiting("q-saved", "op-saved", "Saved one"),
                                                        waiting("q-lost", "op-lost", "Lost one")};
    ASSERT_TRUE(await(chat::outbox::storage::persistence::mutate_session_entries_by(
        app, session, true, [entries](chat::outbox::storage::persistence::Entries) { return entries; })));
    // The idle report is tied to "Lost one", the second join, so the turn cannot go idle before
    // both are accepted. The saved texts name the own message and "Saved one" but not "Lost one".
    scenario({opens(), own_send(), on({{"method", "send"}, {"text", "Saved one"}}, json::array({answer()})),
              on({{"method", "send"}, {"text", "Lost one"}}, json::array({answer(), host_message(idle())})),
              saved_for({"Hello", "Saved one"})});
    auto started = start(request(), start_options(300ms));
    auto live = live_run();
    ASSERT_TRUE(tovalo::testing::eventually([&] { return live->message_id.get().has_value(); }));
    // The order of the two joins is fixed by the script: sending "Lost one" first would let the
    // host go idle before the other had joined.
    ASSERT_TRUE(steer_now(joined("op-saved", "Saved one")));
    ASSERT_TRUE(steer_now(joined("op-lost", "Lost one")));
    auto outcome = finished(started);
    ASSERT_TRUE(outcome) << outcome.error().message;

    EXPECT_EQ(ledger_status("op-saved"), "sent");
    EXPECT_EQ(ledger_status("op-lost"), "canceled");
    auto aborted = stream_events("aborted");
    // The one "aborted" event is for the lost operation. The run itself was not aborted, and the
    // saved message gets no such event.
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(aborted[0]["operationId"], "op-lost");
    auto stored = await(chat::outbox::storage::persistence::ensure_session_loaded(app, session));
    ASSERT_TRUE(stored);
    // The saved message has left the outbox. The lost one is back in the queue, so its text is
    // kept and can be sent again.
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].operation_id, "op-lost");
    EXPECT_EQ((*stored)[0].status, chat::outbox::model::records::WorkspaceChatOutboxStatus::Queued);
}

TEST_F(ClaudeRunStart, WaitingApprovalsAreWithdrawnAtTheEnd) {
    const json permission{{"event", "permission"}, {"requestId", "perm-1"}, {"toolUseId", "tool-1"}, {"tool", "Bash"},
                          {"input", {{"command", "ls"}}}};
    // After the request for approval the host says nothing more and does not go idle. The approval
    // stays open until the cancel ends the turn.
    scenario({opens(), own_send(json::array({json{{"event", permission}}})), saved_is(true),
              on({{"method", "interrupt"}}, json::array({answer()}))});
    auto started = start(request(), start_options());
    // Waiting for the entry makes sure there is something to withdraw; cancelling sooner could let
    // the test pass with no approval ever registered.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return permissions::PENDING().copy("perm-1").has_value(); }));
    auto cancelled = tovalo::testing::start(*rt, cancel(session, run_id));
    auto outcome = finished(started);
    ASSERT_TRUE(outcome) << outcome.error().message;
    // An approval left behind could still be answered by the user although the host that asked for
    // it is gone.
    EXPECT_FALSE(permissions::PENDING().copy("perm-1"));
    ASSERT_TRUE(cancelled.wait());
}

TEST_F(ClaudeRunStart, AHostThatCannotBeStoppedLeavesTheRunRegisteredUntilCancelStopsIt) {
    // Unsaved, so that the ledger shows only what the ending did: a saved
    // message is proven sent by the running turn's own check, which may or may
    // not finish before the turn ends. An ending that settled despite the stuck
    // host would answer "not confirmed" and announce the run's end.
    scenario({opens(), own_send_then_idle(), saved_is(false)});
    // Declared outside the block, so the run can still be examined after the forced failure has
    // been lifted.
    std::shared_ptr<ActiveRun> live;
    {
        // Stops of hosts fail only while this object exists. The cancel further down comes after
        // the block and can therefore succeed.
        runtime::process::ScopedClaudeHostStopFailureForTests stuck("the host would not stop");
        auto started = start(request(), start_options());
        live = live_run();
        auto outcome = finished(started);
        ASSERT_FALSE(outcome);
        // The failed stop is what the run answers with. The unsaved message would otherwise have
        // given the "not confirmed" text.
        EXPECT_EQ(outcome.error(), ChatSendError::uncertain("IO error: the host would not stop"));
    }
    // Nothing was settled or announced, and the run is still registered.
    EXPECT_TRUE(stream_events("completed").empty());
    EXPECT_TRUE(stream_events("failed").empty());
    // Still "sending": while the host may be alive it could yet write the message, so the
    // operation must not be settled.
    EXPECT_EQ(ledger_status("op-1"), "sending");
    // The entry has to stay, because cancel finds the run, and through it the host, by way of the
    // registry.
    EXPECT_EQ(RUNS().find(session), live);
    EXPECT_FALSE(live->ended.borrow());
    ASSERT_TRUE(live->host->is_alive());

    // A cancel stops the host and takes the run out.
    auto cancelled = tovalo::testing::run(*rt, cancel(session, run_id));
    EXPECT_EQ(cancelled, (std::optional<std::expected<bool, std::string>>{true}));
    // The entry leaves only together with the host's stop, which the next line confirms.
    EXPECT_EQ(RUNS().find(session), nullptr);
    EXPECT_FALSE(live->host->is_alive());
}

TEST_F(ClaudeRunStart, TheAccountsReadingIsForgottenAfterARun) {
    // Scripts the command line tool's status command, which is separate from the host's scenario.
    // What it prints does not matter here, only how often it is run.
    fake.tool_scenario({{"status", {{"stdout", "{\"loggedIn\": false}"}}}});
    scenario({opens(), own_send_then_idle(), saved_is(true)});
    auto paths = runtime::paths::ClaudePaths::resolve(*app);
    ASSERT_TRUE(paths);
    runtime::accounts::snapshot::SnapshotOptions snapshot_options;
    snapshot_options.runtime = rt.get();
    snapshot_options.host = options();
    // Asks for the reading and returns how many status commands have been run in total so far. An
    // unchanged number means that the answer came from the cache.
    auto read = [&] {
        (void)await(runtime::accounts::snapshot::reading(*paths, runtime::accounts::ClaudeHome::default_home(),
                                                         snapshot_options));
        return fake.tool_runs({"auth", "status", "--json"}).size();
    };
    EXPECT_EQ(read(), 1u);
    EXPECT_EQ(read(), 1u);  // cached
    ASSERT_TRUE(run_once(request(), start_options()));
    // The count goes from one to two, so the run has dropped the cached reading and the account
    // was asked again.
    EXPECT_EQ(read(), 2u);
}

} // namespace
} // namespace tovalo::agents::claude::run
