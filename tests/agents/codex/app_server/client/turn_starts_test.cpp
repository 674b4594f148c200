// Opening a thread, starting a turn, re-joining one and reading it, against
// the scripted fake app-server (what goes on the wire, whole turns played by
// the fake) and against a client whose commands the test takes by hand (the
// limits and ends of the hand-over).
#include "agents/codex/app_server/client/conversation/turns.hpp"
#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/turn_events/reader/turn_testing.hpp"

namespace tovalo::agents::codex::app_server::turn_start_tests {
namespace {

using namespace testing_support;
using namespace turn_testing;
using client::conversation::turns::CodexAppServerPreparedTurnStart;
using client::conversation::turns::CodexAppServerTurnDispatch;
using client::conversation::turns::TurnDispatchStage;
using turn_events::reader::TurnReadResult;
using types::turn_requests::CodexAppServerTurnControl;
using types::turn_requests::CodexAppServerTurnRequest;
namespace control = types::turn_requests::turn_control;

using Boundary = platform::async::Task<std::expected<void, std::string>>;

// Folds a result into one string so that a test can compare success and the exact error text with
// a single EXPECT_EQ. The value itself is not shown, so a test that cares about it has to look at
// it separately.
template <class T>
std::string start_error_text(const Result<T>& r) {
    return r ? std::string("(success)") : r.error().to_string();
}
// The prefix carries the stage of a failure: "before:" for BeforeHandOver, "after:" for any other
// stage. A started turn prints as "started:t/u", so one comparison checks the thread id, the turn
// id and the absence of an error.
std::string dispatch_text(const CodexAppServerTurnDispatch& d) {
    if (d) return "started:" + d->start.thread_id + "/" + d->start.turn_id;
    return std::string(d.error().stage == TurnDispatchStage::BeforeHandOver ? "before:" : "after:") +
           d.error().error.to_string();
}
std::string read_text(const TurnReadResult& r) { return r ? "text:" + *r : "failed:" + r.error().message; }

CodexAppServerTurnRequest turn_request(std::string text = "hello") {
    CodexAppServerTurnRequest request;
    request.text = std::move(text);
    return request;
}

json notify(std::string method, json params) { return {{"notify", std::move(method)}, {"params", std::move(params)}}; }
// The item id is fixed at "m", so deltas sent for one turn all belong to the same item. Thread and
// turn stay free, which lets a script mix in text that the reader must not pick up.
json delta_on(std::string thread, std::string turn, std::string text) {
    return notify("item/agentMessage/delta",
                  {{"threadId", std::move(thread)}, {"turnId", std::move(turn)}, {"itemId", "m"}, {"delta", std::move(text)}});
}
json turn_end(std::string thread, std::string turn, std::string status) {
    return notify("turn/completed", {{"threadId", std::move(thread)}, {"turn", {{"id", std::move(turn)}, {"status", std::move(status)}}}});
}
// Ties a rule to one thread id as well as to the method, so that one scenario can hold several
// rules for the same method, each with its own answer. The id is written as given, spaces
// included: " t1 " is a different key from "t1".
json turn_rule_on_thread(std::string method, std::string thread_id, json actions) {
    return {{"method", std::move(method)}, {"params", {{"threadId", std::move(thread_id)}}}, {"actions", std::move(actions)}};
}
// The fake's answer to turn/start. Its place in an action list matters: notifications listed
// before it go out before the client knows the turn id, those after it follow the answer.
json turn_started(std::string turn) { return {{"reply", {{"turn", {{"id", std::move(turn)}, {"status", "inProgress"}}}}}}; }

// The counter is taken by value because the coroutine's frame then shares ownership of it, and the
// body may run long after the call that made it. The increment is inside the body, so it counts
// actual runs and not the creation of the task.
Boundary boundary_that(std::shared_ptr<std::atomic<int>> runs, bool succeeds) {
    ++*runs;
    if (!succeeds) co_return std::unexpected(std::string("hook refused"));
    co_return std::expected<void, std::string>{};
}

class TurnStarts : public FakeClientTest {
protected:
    // The params of every message the fake read with `method`, once `count` arrived.
    std::vector<json> sent(const std::string& method, std::size_t count = 1) {
        // Waits for the messages before it reads them. The predicate ignores its argument and
        // recounts the records on each call, and `count` is the total since the scenario began: a
        // test that sends its third turn/start must ask for 3, and then take back().
        std::vector<json> out;
        auto seen = received_until([&](const json&) {
            std::size_t n = 0;
            for (const json& r : records()) {
                if (r["kind"] == "received" && r["message"].value("method", "") == method) ++n;
            }
            return n >= count;
        });
        for (const json& m : seen) {
            // A message without params is kept as a null json, so the number of entries still
            // matches the number of messages.
            if (m.value("method", "") == method) out.push_back(m.value("params", json()));
        }
        return out;
    }
    // A snapshot that does not wait. It can only prove that something was not sent if the caller
    // has first made sure that the fake has read past the point where the message would have been.
    std::size_t count_sent(const std::string& method) {
        std::size_t n = 0;
        for (const json& r : records()) {
            if (r["kind"] == "received" && r["message"].value("method", "") == method) ++n;
        }
        return n;
    }

    // Reads on the caller's runtime, moving its clock in small steps until the end.
    TurnReadResult read_all(CodexAppServerClient& client, std::string thread, std::string turn,
                            platform::async::Receiver<CodexAppServerNotification> notifications,
                            RecordingHandler& handler,
                            std::optional<platform::async::Receiver<CodexAppServerTurnControl>> controls = std::nullopt) {
        // The read holds the handler by reference while it runs on the caller's runtime, so the
        // handler has to outlive it. Both arguments and receivers are moved in, which means a
        // started turn's notifications can be read once.
        auto reading = testing::start(*caller_, client.read_turn_to_completion_with_events(
                                                    std::move(thread), std::move(turn), std::move(notifications),
                                                    std::move(controls), handler));
        // The reader's timers run on the manual clock, which stands still unless someone moves it.
        // Each poll that finds the read unfinished adds 5 ms, so waits inside the reader can
        // expire; once it is done the clock is left alone. The 15000 ms limit belongs to the
        // polling, not to the turn.
        EXPECT_TRUE(testing::eventually(
            [&] {
                if (reading.done()) return true;
                caller_clock_->advance(5ms);
                return false;
            },
            15000ms));
        return reading.take();
    }
};

TEST_F(TurnStarts, ABlankThreadIdStartsAThreadAndAnyOtherIsResumedExactly) {
    // The resume rules cover three answers: the same id back, an id that differs only by a
    // trailing space, and a thread with no id at all. The single thread/start rule serves both
    // blank requests below.
    scenario(json::array({
        rule("thread/start", {{{"reply", {{"thread", {{"id", "new"}}}}}}}),
        turn_rule_on_thread("thread/resume", " t1 ", {{{"reply", {{"thread", {{"id", " t1 "}}}}}}}),
        turn_rule_on_thread("thread/resume", "t2", {{{"reply", {{"thread", {{"id", "t2 "}}}}}}}),
        turn_rule_on_thread("thread/resume", "t3", {{{"reply", {{"thread", json::object()}}}}}),
    }));
    auto client = start_client();
    ASSERT_TRUE(client);

    // A missing id and one made of spaces must behave alike: both open a new thread and return the
    // id the app-server chose, "new".
    for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        auto request = turn_request();
        request.thread_id = blank;
        request.options.model = "gpt";
        auto opened = on_actor_runtime(client->open_thread_for_turn(std::move(request)));
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_EQ(*opened, "new");
    }
    // Waiting for two messages makes back() the request whose id was three spaces. The comparison
    // is on the whole object, so it also proves that no blank thread id and no unset option was
    // sent along.
    EXPECT_EQ(sent("thread/start", 2).back(), (json{{"experimentalRawEvents", false},
                                                     {"historyMode", "paginated"},
                                                     {"model", "gpt"},
                                                     {"permissions", ":workspace"},
                                                     {"approvalPolicy", "on-request"}}));

    auto request = turn_request();
    // Padding is treated differently by field: the thread id keeps its spaces because it must name
    // the thread exactly, cwd is trimmed to "/work", and developer instructions that hold only
    // spaces are left out.
    request.thread_id = " t1 ";
    request.options.cwd = " /work ";
    request.options.model = "gpt";
    request.options.effort = "high";
    request.options.developer_instructions = "  ";
    auto opened = on_actor_runtime(client->open_thread_for_turn(request));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(*opened, " t1 ");
    // No model, effort or access on a resume.
    EXPECT_EQ(sent("thread/resume").back(), (json{{"threadId", " t1 "}, {"excludeTurns", true}, {"cwd", "/work"}}));

    // The request is passed by copy, so it can be reused with only the id changed. The returned id
    // is compared without trimming: "t2 " is not accepted for "t2", which keeps a turn from
    // starting on a different thread than the one asked for.
    request.thread_id = "t2";
    EXPECT_EQ(start_error_text(on_actor_runtime(client->open_thread_for_turn(request))),
              "External service error: thread/resume returned thread 't2 ' for expected thread 't2'");
    request.thread_id = "t3";
    EXPECT_EQ(start_error_text(on_actor_runtime(client->open_thread_for_turn(request))),
              "External service error: thread/resume returned no thread id");
}

TEST_F(TurnStarts, TheTurnStartSendsItsInputAndTheTurnOptions) {
    struct Case {
        std::string name;
        std::function<void(CodexAppServerTurnRequest&)> change;
        json expected; // beside "threadId"
    };
    // The text goes out with its surrounding spaces, unlike options such as cwd, and with an empty
    // text_elements array beside it.
    const json text_input = json::array({{{"type", "text"}, {"text", " hi "}, {"text_elements", json::array()}}});
    const json workspace = {{"permissions", ":workspace"}, {"approvalPolicy", "on-request"}};
    // Starts from the default access and the text input, then lets `extra` overwrite keys or add
    // new ones. A case therefore lists only what it changes: the read-only case replaces
    // "permissions" but keeps "approvalPolicy" at "on-request".
    auto with = [&](json extra) {
        json out = workspace;
        out["input"] = text_input;
        for (auto& [k, v] : extra.items()) out[k] = v;
        return out;
    };
    // The tier has three states. Untouched, the key is absent; set to an empty optional, it is
    // sent as null; set to a name, it is sent with its spaces kept. Collapsing the first two would
    // make it impossible to clear a tier.
    const std::vector<Case> cases = {
        {"text only", [](auto&) {}, with(json::object())},
        {"items replace the text",
         [](auto& r) { r.input_items = {json{{"type", "image"}, {"url", "a.png"}}, json{{"type", "text"}, {"text", "b"}}}; },
         with({{"input", json::array({{{"type", "image"}, {"url", "a.png"}}, {{"type", "text"}, {"text", "b"}}})}})},
        {"cleared tier", [](auto& r) { r.options.service_tier = std::optional<std::string>(); },
         with({{"serviceTier", nullptr}})},
        {"named tier", [](auto& r) { r.options.service_tier = std::optional<std::string>(" priority "); },
         with({{"serviceTier", " priority "}})},
        {"ephemeral", [](auto& r) {
             // Ephemeral wins over the access mode: although Unrestricted is asked for, the turn
             // is sent as ":read-only" with approvals at "never". Setting both here is what shows
             // the precedence.
             r.options.ephemeral = true;
             r.options.access_mode = runtime::ChatAccessMode::Unrestricted;
         },
         with({{"permissions", ":read-only"}, {"approvalPolicy", "never"}})},
        {"message id and options",
         [](auto& r) {
             // Message id, cwd and effort are trimmed, so " op-1 " becomes "op-1", while a model
             // of one space is dropped and not sent as an empty string.
             r.client_user_message_id = " op-1 ";
             r.options.cwd = " /w ";
             r.options.model = " ";
             r.options.effort = " low ";
             r.options.access_mode = runtime::ChatAccessMode::ReadOnly;
         },
         with({{"clientUserMessageId", "op-1"}, {"cwd", "/w"}, {"effort", "low"}, {"permissions", ":read-only"}})},
        {"blank message id", [](auto& r) { r.client_user_message_id = "  "; }, with(json::object())},
    };
    // Each case gets its own thread, "c0" for the first, "c1" for the next, so the started thread
    // id in the dispatch text shows which case was answered. All of them are given the turn id
    // "u".
    json rules = json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        rules.push_back(turn_rule_on_thread("turn/start", "c" + std::to_string(i), json::array({turn_started("u")})));
    }
    scenario(rules);
    auto client = start_client();
    ASSERT_TRUE(client);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto request = turn_request(" hi ");
        cases[i].change(request);
        const std::string thread = "c" + std::to_string(i);
        auto started = on_caller(client->start_turn_for_thread(thread, std::move(request)));
        EXPECT_EQ(dispatch_text(started), "started:" + thread + "/u");
        json expected = cases[i].expected;
        expected["threadId"] = thread;
        // Messages add up over the loop, so case i waits for i + 1 of them before taking the last.
        // Asking for 1 could return an earlier case's params.
        EXPECT_EQ(sent("turn/start", i + 1).back(), expected);
    }
}

TEST_F(TurnStarts, AClosedGateStopsADispatchBeforeTheAppServerSeesIt) {
    // The turn/start rule is there on purpose: if the dispatch did slip through, it would be
    // answered and show up as started instead of hanging until a timeout.
    scenario(json::array({rule("turn/start", json::array({turn_started("u")})), rule("ping", {{{"reply", json::object()}}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto prepared = on_caller(client->prepare_turn_start("t", turn_request(), std::nullopt));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    // The gate closes between prepare and dispatch, so a reservation made while it was open gives
    // no right to start. Dispatch has to check the gate again.
    client->close_turn_start_admission_gate();
    auto dispatched = on_caller(CodexAppServerPreparedTurnStart::dispatch(std::move(*prepared)));
    EXPECT_EQ(dispatch_text(dispatched),
              "before:External service error: Codex app-server is retiring and cannot admit a new turn");
    // The fake answers in order: once "ping" is answered, an earlier turn start would have been read.
    ASSERT_TRUE(on_actor_runtime(client->request("ping", json::object())));
    EXPECT_EQ(count_sent("turn/start"), 0u);
    // The one-call path is refused with the same text and the same stage, so a caller can tell in
    // both cases that no turn was handed over.
    EXPECT_EQ(dispatch_text(on_caller(client->start_turn_for_thread("t", turn_request()))),
              "before:External service error: Codex app-server is retiring and cannot admit a new turn");
}

TEST_F(TurnStarts, AnUnansweredTurnStartFailsAfterHandOverAtThirtyOneSeconds) {
    // With no rules the fake reads the message and never answers, which leaves the timeout as the
    // only way for the start to end.
    scenario(json::array());
    auto client = start_client();
    ASSERT_TRUE(client);
    auto waiting = testing::start(*caller_, client->start_turn_for_thread("t", turn_request()));
    // The clock may move only after the fake has read the message. Moved earlier, the time could
    // run out on a step before the hand-over, and the failure would carry another stage.
    ASSERT_TRUE(fake_read_method("turn/start"));
    // Stops one millisecond short to pin the limit from both sides: at 30.999 s the start is still
    // waiting, and the last millisecond below ends it. The error text speaks of 30 seconds
    // although the caller's wait lasts 31.
    testing::advance_when_asleep(*caller_, *caller_clock_, 1, 31s - 1ms);
    EXPECT_TRUE(::tovalo::testing::still_asleep_within(*caller_, 1ms));
    EXPECT_FALSE(waiting.done());
    caller_clock_->advance(1ms);
    ASSERT_TRUE(waiting.wait());
    EXPECT_EQ(dispatch_text(waiting.take()),
              "after:External service error: codex app-server turn/start timed out after 30 seconds");
}

TEST_F(TurnStarts, NotificationsBeforeTheAnswerReachTheReaderAfterTheStartInOrder) {
    // Three notifications for turn "u" and one for "older" come before the answer that first names
    // "u". They have to be held until the id is known, then given to the reader ahead of "c"; "x"
    // must drop out, giving "abc".
    scenario(json::array({turn_rule_on_thread(
        "turn/start", "t",
        json::array({delta_on("t", "u", "a"), delta_on("t", "older", "x"),
                     notify("item/started", {{"threadId", "t"}, {"turnId", "u"}, {"item", {{"id", "i1"}}}}),
                     delta_on("t", "u", "b"), turn_started("u"), delta_on("t", "u", "c"), turn_end("t", "u", "completed")}))}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto started = on_caller(client->start_turn_for_thread("t", turn_request()));
    ASSERT_EQ(dispatch_text(started), "started:t/u");
    RecordingHandler handler;
    EXPECT_EQ(read_text(read_all(*client, "t", "u", std::move(started->notifications), handler)), "text:abc");
    EXPECT_EQ(handler.words(), (std::vector<std::string>{"delta:a", "started:i1", "delta:b", "delta:c"}));
}

TEST_F(TurnStarts, AWholeTurnWithApprovalsErrorsAndOtherThreadsMixedIn) {
    // Two errors differ only in willRetry. "retrying" does not decide the outcome, while "rate
    // limited" does: the read fails with it even though the turn then ends with status
    // "completed". The child thread and the older turn check that foreign text stays out.
    scenario(json::array({turn_rule_on_thread(
        "turn/start", "t",
        json::array({turn_started("u"), delta_on("t", "u", "Hi"), delta_on("child", "cu", "child text"),
                     delta_on("t", "older", "old text"),
                     {{"request", "item/fileChange/requestApproval"},
                      {"id", 50},
                      {"params", {{"threadId", "t"}, {"turnId", "u"}, {"itemId", "i"}}}},
                     notify("item/commandExecution/outputDelta",
                            {{"threadId", "t"}, {"turnId", "u"}, {"itemId", "c"}, {"delta", "ls"}}),
                     notify("error", {{"threadId", "t"}, {"turnId", "u"}, {"error", {{"message", "retrying"}}}, {"willRetry", true}}),
                     notify("error", {{"threadId", "t"}, {"turnId", "u"}, {"error", {{"message", "rate limited"}}}, {"willRetry", false}}),
                     notify("thread/tokenUsage/updated", {{"threadId", "t"}, {"turnId", "u"}, {"tokenUsage", {{"total", 9}}}}),
                     turn_end("t", "u", "completed")}))}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto started = on_caller(client->start_turn_for_thread("t", turn_request()));
    ASSERT_EQ(dispatch_text(started), "started:t/u");
    RecordingHandler handler;
    EXPECT_EQ(read_text(read_all(*client, "t", "u", std::move(started->notifications), handler)),
              "failed:rate limited");
    // The actor declined the open approval as the turn completed.
    EXPECT_EQ(handler.words(),
              (std::vector<std::string>{"delta:Hi", "asked:50", "output:ls", "usage", "resolved:50:decline"}));
    // Checks the wire side of the same decline: the handler hearing of it would not prove that the
    // app-server got a reply to request 50.
    EXPECT_TRUE(fake_read_reply_to(50));
}

TEST_F(TurnStarts, AnInterruptControlGoesOverTheWireAndTheTurnEndsInterrupted) {
    // The turn/start script leaves the turn open after "partial". Its end is sent only in answer
    // to turn/interrupt, so the read can finish only if the control really went out.
    scenario(json::array({turn_rule_on_thread("turn/start", "t", json::array({turn_started("u"), delta_on("t", "u", "partial")})),
                          rule("turn/interrupt", {{{"reply", json::object()}}, turn_end("t", "u", "interrupted")})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto started = on_caller(client->start_turn_for_thread("t", turn_request()));
    ASSERT_EQ(dispatch_text(started), "started:t/u");
    auto [controls, control_receiver] = platform::async::channel<CodexAppServerTurnControl>(4);
    auto [reply, answer] = platform::async::oneshot<std::expected<void, std::string>>();
    // The control is queued before the read begins, so it is already waiting when the reader first
    // looks and the test does not depend on timing.
    ASSERT_TRUE(controls.try_send(CodexAppServerTurnControl{control::Interrupt{std::move(reply)}}));
    RecordingHandler handler;
    EXPECT_EQ(read_text(read_all(*client, "t", "u", std::move(started->notifications), handler, std::move(control_receiver))),
              "failed:Codex app-server turn was interrupted");
    // Receiving gives two layers: the outer one says that the reply was sent and not dropped, the
    // inner one that the interrupt itself succeeded.
    auto answered = on_caller(answer.receive());
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->has_value());
    EXPECT_EQ(sent("turn/interrupt").back(), (json{{"threadId", "t"}, {"turnId", "u"}}));
}

TEST_F(TurnStarts, ARejoinRoutesARunningTurnAndOnlyReportsAnEndedOne) {
    // In "ended", the turn reported is u1: later than the completed u0, while the queued u2 is
    // passed over. Its script still sends a delta for u1, so that the closed route can be seen to
    // stay empty. There is no rule for "silent", which is used for the timeout.
    scenario(json::array({
        turn_rule_on_thread("thread/resume", "running",
                  json::array({{{"reply",
                                 {{"thread",
                                   {{"id", "running"},
                                    {"turns", json::array({{{"id", "u0"}, {"status", "completed"}},
                                                           {{"id", "u1"}, {"status", "inProgress"}}})}}}}}},
                               delta_on("running", "u1", "late"), turn_end("running", "u1", "completed")})),
        turn_rule_on_thread("thread/resume", "ended",
                  json::array({{{"reply",
                                 {{"thread",
                                   {{"id", "ended"},
                                    {"turns", json::array({{{"id", "u0"}, {"status", "completed"}},
                                                           {{"id", "u1"}, {"status", "interrupted"}},
                                                           {{"id", "u2"}, {"status", "queued"}}})}}}}}},
                               delta_on("ended", "u1", "never routed")})),
        turn_rule_on_thread("thread/resume", "empty",
                  json::array({{{"reply", {{"thread", {{"id", "empty"}, {"turns", json::array()}}}}}}})),
    }));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto request = turn_request();
    request.options.cwd = "/w";
    request.options.model = "ignored";

    auto running = on_caller(client->resume_thread_turn_with_selection("running", std::nullopt, request));
    ASSERT_TRUE(running) << running.error().to_string();
    ASSERT_TRUE(*running);
    EXPECT_EQ((*running)->turn_id, "u1");
    EXPECT_EQ((*running)->turn, (json{{"id", "u1"}, {"status", "inProgress"}}));
    // Unlike opening a thread for a turn, a re-join sends excludeTurns as false, since it finds
    // the turn in the list the answer carries. The model is set on the request but not sent.
    EXPECT_EQ(sent("thread/resume").back(), (json{{"threadId", "running"}, {"excludeTurns", false}, {"cwd", "/w"}}));
    RecordingHandler handler;
    EXPECT_EQ(read_text(read_all(*client, "running", "u1", std::move((*running)->notifications), handler)), "text:late");

    auto ended = on_caller(client->resume_thread_turn_with_selection("ended", std::nullopt, request));
    ASSERT_TRUE(ended) << ended.error().to_string();
    ASSERT_TRUE(*ended);
    EXPECT_EQ((*ended)->turn_id, "u1");
    // Nothing is routed to a turn that ended: its route closes unfed.
    auto nothing = on_caller((*ended)->notifications.recv());
    EXPECT_FALSE(nothing);

    auto empty = on_caller(client->resume_thread_turn_with_selection("empty", std::nullopt, request));
    ASSERT_TRUE(empty) << empty.error().to_string();
    // A thread without turns is a success holding an empty optional. The same thread becomes an
    // error below once a particular turn, "u9", is expected.
    EXPECT_FALSE(*empty);

    auto missing = on_caller(client->resume_thread_turn_with_selection("empty", std::string("u9"), request));
    EXPECT_EQ(start_error_text(missing), "External service error: thread/resume returned no expected turn 'u9'");

    auto silent = testing::start(*caller_, client->resume_thread_turn_with_selection("silent", std::nullopt, request));
    ASSERT_TRUE(fake_read_method("thread/resume"));
    testing::advance_when_asleep(*caller_, *caller_clock_, 1, 31s);
    ASSERT_TRUE(silent.wait());
    EXPECT_EQ(start_error_text(silent.take()),
              "External service error: codex app-server thread/resume timed out after 30 seconds");
}

// A client whose queue the test serves by hand.
class HandedOverTurns : public ::testing::Test {
protected:
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt_ = testing::make_runtime(clock_);
    ParkedClient client_;

    template <class T>
    T next_command() {
        // Takes the next command from the queue, waiting for it to arrive. A missing command or
        // one of another type throws, because a function that returns T cannot use ASSERT; the
        // command is moved out, and with it the duty to answer its reply.
        std::optional<client::CodexAppServerCommand> command;
        EXPECT_TRUE(testing::eventually([&] { return (command = client_.queue().try_recv()).has_value(); }));
        if (!command || !std::holds_alternative<T>(*command)) throw std::runtime_error("not the command expected");
        return std::move(std::get<T>(*command));
    }
    // Stops at the first refused send. This ends only because nothing takes commands out while it
    // runs; the test is the sole consumer.
    void fill_queue() {
        while (client_.shared().commands.try_send(client::ForgetTurnRoute{"t", "u"})) {
        }
    }
};

TEST_F(HandedOverTurns, TheBoundaryRunsBeforeTheHandOverAndAFailureFreesTheSlot) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto prepared = testing::run(*rt_, client_.prepare_turn_start("t", turn_request(), boundary_that(runs, false)));
    ASSERT_TRUE(prepared);
    // Preparing only stores the boundary. It must not have run yet, since a prepared start may
    // still be dropped.
    EXPECT_EQ(runs->load(), 0);
    auto dispatched = testing::run(*rt_, CodexAppServerPreparedTurnStart::dispatch(std::move(*prepared)));
    ASSERT_FALSE(dispatched);
    EXPECT_EQ(dispatched.error().error.kind(), ErrorKind::InternalError);
    EXPECT_EQ(dispatch_text(dispatched), "before:Internal error: hook refused");
    EXPECT_EQ(runs->load(), 1);
    // Nothing was queued, and all 256 places are free again.
    EXPECT_TRUE(client_.take_all().empty());
    // Counts free places by filling the queue until it refuses. If the failed start still held its
    // reservation, the count would come out one short, at 255. The queue has to be emptied again
    // before the next step.
    std::size_t free = 0;
    while (client_.shared().commands.try_send(client::ForgetTurnRoute{"t", "u"})) ++free;
    EXPECT_EQ(free, client::kCommandCapacity);
    client_.take_all();

    {
        // Dropped undispatched: its place comes back, its boundary never runs.
        auto dropped = testing::run(*rt_, client_.prepare_turn_start("t", turn_request(), boundary_that(runs, true)));
        ASSERT_TRUE(dropped);
    }
    free = 0;
    while (client_.shared().commands.try_send(client::ForgetTurnRoute{"t", "u"})) ++free;
    EXPECT_EQ(free, client::kCommandCapacity);
    EXPECT_EQ(runs->load(), 1);
    client_.take_all();

    auto passing = testing::run(*rt_, client_.prepare_turn_start("t", turn_request(), boundary_that(runs, true)));
    ASSERT_TRUE(passing);
    // Started and not run to the end, because dispatch waits for a reply that the test itself
    // sends further down. Running it to completion here would block.
    auto waiting = testing::start(*rt_, CodexAppServerPreparedTurnStart::dispatch(std::move(*passing)));
    auto start = next_command<client::StartTurn>();
    // One run from the refused boundary and one from this. Since the command is already in hand
    // and its reply is not yet sent, the count shows that the boundary finished before the
    // hand-over.
    EXPECT_EQ(runs->load(), 2);
    EXPECT_EQ(start.thread_id, "t");
    // The route handed over feeds the started turn's receiver.
    ASSERT_TRUE(start.reader.try_send(delta("routed")));
    start.reply.send(client::CodexAppServerTurnStart{"t", "u"});
    ASSERT_TRUE(waiting.wait());
    auto started = waiting.take();
    ASSERT_EQ(dispatch_text(started), "started:t/u");
    // No waiting is needed: the delta was put on the route before the reply was sent, so it must
    // already be there when the start returns.
    auto routed = started->notifications.try_recv();
    ASSERT_TRUE(routed);
    EXPECT_EQ(*routed, delta("routed"));
}

TEST_F(HandedOverTurns, TheLimitsAndEndsOfTheHandOver) {
    {
        SCOPED_TRACE("an error answer and a dropped reply fail after hand-over");
        auto failing = testing::start(*rt_, client_.start_turn_for_thread("t", turn_request()));
        next_command<client::StartTurn>().reply.send(Err(AppError::external_service_error("turn/start returned no turn id")));
        ASSERT_TRUE(failing.wait());
        EXPECT_EQ(dispatch_text(failing.take()), "after:External service error: turn/start returned no turn id");
        auto dropped = testing::start(*rt_, client_.start_turn_for_thread("t", turn_request()));
        { auto start = next_command<client::StartTurn>(); }
        // The braces above destroy the command, and its unanswered reply with it. The waiting
        // start must then end at once with an error, without any move of the clock.
        ASSERT_TRUE(dropped.wait());
        EXPECT_EQ(dispatch_text(dropped.take()),
                  "after:External service error: codex app-server turn/start response channel closed");
    }
    {
        SCOPED_TRACE("a full queue: five seconds to reserve, and the boundary never runs");
        // With every place taken, prepare has to wait for one and gives up after five seconds on
        // the manual clock. The re-join meets the same limit but reports "queueing" where the turn
        // start reports "reserving".
        fill_queue();
        auto runs = std::make_shared<std::atomic<int>>(0);
        auto waiting = testing::start(*rt_, client_.prepare_turn_start("t", turn_request(), boundary_that(runs, true)));
        testing::advance_when_asleep(*rt_, *clock_, 1, 5s);
        ASSERT_TRUE(waiting.wait());
        EXPECT_EQ(start_error_text(waiting.take()),
                  "External service error: Timed out reserving codex app-server turn/start after 5 seconds");
        auto resume = testing::start(*rt_, client_.resume_thread_turn_with_selection("t", std::nullopt, turn_request()));
        testing::advance_when_asleep(*rt_, *clock_, 1, 5s);
        ASSERT_TRUE(resume.wait());
        EXPECT_EQ(start_error_text(resume.take()),
                  "External service error: Timed out queueing codex app-server thread/resume after 5 seconds");
        EXPECT_EQ(runs->load(), 0);
        // Empties the queue so that the blocks below find room and next_command does not meet a
        // leftover ForgetTurnRoute.
        client_.take_all();
    }
    {
        SCOPED_TRACE("the re-join's answers");
        // Plays the actor for one re-join: checks the command, sends the given answer and returns
        // the outcome as text. Each call expects turn "u", so the answers alone make the
        // difference.
        auto reply_with = [&](Result<std::optional<json>> answer) {
            auto waiting = testing::start(*rt_, client_.resume_thread_turn_with_selection("t", "u", turn_request()));
            auto resume = next_command<client::ResumeTurn>();
            EXPECT_EQ(resume.expected_turn_id, std::optional<std::string>("u"));
            EXPECT_EQ(resume.params, (json{{"threadId", "t"}, {"excludeTurns", false}}));
            resume.reply.send(std::move(answer));
            EXPECT_TRUE(waiting.wait());
            return start_error_text(waiting.take());
        };
        // An id that is not a string counts as missing: the number 5 is not converted to "5". The
        // thread-not-found error below passes through unchanged, and an empty answer is a success
        // without a turn.
        EXPECT_EQ(reply_with(json{{"id", 5}, {"status", "inProgress"}}),
                  "External service error: thread/resume returned running turn without id");
        EXPECT_EQ(reply_with(Err(AppError::codex_app_server_thread_not_found())),
                  AppError::codex_app_server_thread_not_found().to_string());
        EXPECT_EQ(reply_with(std::optional<json>()), "(success)");
        auto dropped = testing::start(*rt_, client_.resume_thread_turn_with_selection("t", std::nullopt, turn_request()));
        { auto resume = next_command<client::ResumeTurn>(); }
        ASSERT_TRUE(dropped.wait());
        EXPECT_EQ(start_error_text(dropped.take()),
                  "External service error: codex app-server thread/resume response channel closed");
    }
    {
        SCOPED_TRACE("a closed actor");
        // Prepared while the queue is still open, so that the dispatch is what finds the actor
        // gone; a start prepared afterwards fails already at prepare. This block comes last
        // because the client stays closed from here on.
        auto prepared = testing::run(*rt_, client_.prepare_turn_start("t", turn_request(), std::nullopt));
        ASSERT_TRUE(prepared);
        client_.shared().parked_commands.reset();
        EXPECT_EQ(dispatch_text(testing::run(*rt_, CodexAppServerPreparedTurnStart::dispatch(std::move(*prepared)))),
                  "before:External service error: Codex app-server actor is closed");
        EXPECT_EQ(start_error_text(testing::run(*rt_, client_.prepare_turn_start("t", turn_request(), std::nullopt))),
                  "External service error: Codex app-server actor is closed");
        EXPECT_EQ(start_error_text(testing::run(*rt_, client_.resume_thread_turn_with_selection("t", std::nullopt, turn_request()))),
                  "External service error: Codex app-server actor is closed");
    }
}

} // namespace
} // namespace tovalo::agents::codex::app_server::turn_start_tests
