// What the actor does with each message of the child and each command, seen
// from the scripted fake app-server and through the client's own state.
#include "agents/codex/app_server/actor/messages.hpp"
#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/descendant_threads.hpp"
#include "agents/codex/child_threads/signal.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "services/agent_tools/worker_core/codex.hpp"

#include <map>
#include <mutex>

namespace tovalo::agents::codex::app_server {
namespace {

using namespace testing_support;
using types::notifications::CodexAppServerNotification;

// Builds an action for the fake's script, where "notify" carries the method name; it is not the
// message as the client receives it.
json settings_notification(const char* thread, const char* model) {
    return {{"notify", "thread/settings/updated"},
            {"params", {{"threadId", thread}, {"threadSettings", {{"approvalPolicy", "never"}, {"model", model}}}}}};
}
// The id is JSON rather than a number because the cases need numeric ids such as 77, the string
// "s1" and a string of 70,000 characters.
json server_request(json id, const char* method, json params) {
    return {{"request", method}, {"id", std::move(id)}, {"params", std::move(params)}};
}
// Thread and item are fixed and the turn varies: a later turn/completed must name the same turn if
// it is to settle this approval.
json approval_params(const char* turn) { return {{"threadId", "t"}, {"turnId", turn}, {"itemId", "i"}}; }

// Turns an unexpected success into readable text, so that a failed comparison prints it and
// error() is not called on a result that holds a value.
std::string dispatch_error_text(const Result<json>& r) { return r ? std::string("(success)") : r.error().to_string(); }

// Records what the notification hook sees. The hook is installed through a free function and
// captures this fixture, so it must be removed before the fixture is destroyed.
class Dispatch : public FakeClientTest {
protected:
    void SetUp() override {
        FakeClientTest::SetUp();
        platform::log::capture_start();
        // Every parsed notification reaches this seam beside the registry's observer.
        child_threads::signal::set_agent_threads_signal_for_tests([this](const CodexAppServerNotification& n) {
            // The hook runs while the test body polls observed_count(), so the vector is touched
            // under the lock on both sides.
            std::lock_guard lock(mutex_);
            observed_.push_back(n);
        });
    }
    // The client side is torn down before the hook it may still call is replaced. The descendant
    // activity is kept outside the fixture, keyed by the runtime pair, so it is cleared here to
    // keep "child" out of later tests.
    void TearDown() override {
        FakeClientTest::TearDown();
        registry::clear_descendant_thread_activity(layout_.runtime.pair());
        child_threads::signal::set_agent_threads_signal_for_tests({});
        (void)platform::log::capture_take();
    }
    // Counts from the start of the fixture, with whatever the client's startup produced. Tests
    // that need an exact number therefore take the count before the trigger and compare the
    // difference.
    std::size_t observed_count() {
        std::lock_guard lock(mutex_);
        return observed_.size();
    }

    // Queues a turn start as the turn path does, with its reader's channel.
    platform::async::OneshotReceiver<Result<actor::pending::CodexAppServerTurnStart>> start_turn(
        CodexAppServerClient& client, notification_routing::delivery::NotificationSender reader) {
        // The oneshot carries the outcome of the start; the turn's notifications travel separately
        // through the reader's channel.
        auto [reply, answer] = platform::async::oneshot<Result<actor::pending::CodexAppServerTurnStart>>();
        client::CodexAppServerCommand command =
            client::StartTurn{"t", json{{"threadId", "t"}}, std::move(reader), transport::process::next_request_id(),
                              std::move(reply)};
        // EXPECT and not ASSERT, because an ASSERT macro returns without a value and cannot stand
        // in a function that returns the receiver.
        EXPECT_TRUE(client.shared().commands.try_send(std::move(command)));
        // A structured binding is not moved implicitly on return, so the move has to be written
        // out.
        return std::move(answer);
    }

    std::mutex mutex_;
    std::vector<CodexAppServerNotification> observed_;
};

// Case i is triggered by a request named "case/i". The fake emits the case's messages before its
// reply to that request, so once the request has returned, the client has already read past them
// and the log can be checked without waiting.
TEST_F(Dispatch, EachMessageReachesItsConsumerInOrder) {
    struct Case {
        std::string name;
        json emitted; // the fake's actions before it answers the trigger
        json answer_id; // an answer the fake must read back, or null
        json answer;    // its expected "result" or "error" member
        // Empty means that the log is not checked for this case, not that nothing may be logged.
        std::string logged;
    };
    // The first case carries threadId, turnId, itemId and a command just as an approval would, so
    // it shows that the method decides and not the shape of the parameters. The two malformed
    // approvals differ in having an id: with one there is somebody to answer, without one the log
    // is all that remains.
    const std::vector<Case> cases = {
        {"a tool call shaped like an approval is a tool call",
         json::array({server_request(77, "item/tool/call",
                                     {{"namespace", "tovalo"}, {"tool", "x"}, {"threadId", "t"}, {"turnId", "u"},
                                      {"itemId", "i"}, {"command", "ls"}})}),
         77,
         {{"result",
           {{"contentItems",
             {{{"type", "inputText"},
               {"text", "Tovalo app tool failed: Internal error: Tovalo app tools are not initialized yet."}}}},
            {"success", false}}}},
         ""},
        {"a malformed approval with an id gets -32602",
         json::array({server_request(9, "item/fileChange/requestApproval", {{"turnId", "u"}})}), 9,
         {{"error", {{"code", -32602}, {"message", "approval request field 'threadId' must be a non-empty string"}}}}, ""},
        {"a malformed approval without id is only logged",
         json::array({json{{"notify", "item/fileChange/requestApproval"}, {"params", approval_params("u")}}}), nullptr,
         nullptr, "Ignoring malformed approval request without id: approval request is missing id"},
        {"a response to an unknown id is logged", json::array({json{{"raw", R"({"id":5,"result":{}})"}}}), nullptr,
         nullptr, "Ignoring codex app-server response for unknown request id 5"},
        {"another server request is refused", json::array({server_request("s1", "mcp/elicit", json::object())}), "s1",
         {{"error", {{"code", -32601}, {"message", "Tovalo desktop does not handle app-server request 'mcp/elicit'"}}}},
         ""},
    };
    json rules = json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The table is const, so the actions are copied before the closing reply is appended. That
        // reply must stay last, as it marks the point where the emitted messages have gone out.
        json actions = cases[i].emitted;
        actions.push_back({{"reply", json::object()}});
        rules.push_back(rule("case/" + std::to_string(i), actions));
    }
    scenario(rules);
    // Id 5 must belong to no request of this client.
    while (transport::process::next_request_id() < 10) {
    }
    // The loop above ends at the first id that is 10 or more, so the requests made from here on
    // cannot be the one the raw response with id 5 answers.
    auto client = start_client();
    ASSERT_TRUE(client);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        (void)platform::log::capture_drain();
        // The log was drained just before, so what is peeked at below belongs to this case and not
        // to an earlier one.
        ASSERT_TRUE(on_actor_runtime(client->request("case/" + std::to_string(i), json::object())));
        if (!c.answer_id.is_null()) {
            auto answer = fake_read_reply_to(c.answer_id);
            ASSERT_TRUE(answer);
            json expected = c.answer;
            // The table leaves the id out of the expected answer; it is added here so that the
            // whole message can be compared, with the id echoed in its own type, 9 as a number and
            // "s1" as a string.
            expected["id"] = c.answer_id;
            // The branch is picked by the word "malformed" in the case's name, so renaming a case
            // can change how it is compared. The refusal with -32601 also has an "error" member
            // but is compared in full.
            if (expected.contains("error") && c.name.find("malformed") != std::string::npos) {
                // The parser's own text; only the code is this dispatch's.
                EXPECT_EQ((*answer)["error"]["code"], -32602);
            } else {
                EXPECT_EQ(*answer, expected);
            }
        }
        if (!c.logged.empty()) {
            EXPECT_NE(platform::log::capture_peek().find(c.logged), std::string::npos);
        }
    }
}

// The raw action sends the line as written: an id that is the string "12", a result and no method.
// A response is matched by a numeric id, so this line must not take the path that logs unknown
// request ids.
TEST_F(Dispatch, AStringIdWithoutMethodIsNeitherAResponseNorAnswered) {
    scenario(json::array({rule("string/id", {{{"raw", R"({"id":"12","result":{}})"}}, {{"reply", json::object()}}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    (void)platform::log::capture_drain();
    const auto before = observed_count();
    ASSERT_TRUE(on_actor_runtime(client->request("string/id", json::object())));
    EXPECT_EQ(platform::log::capture_peek().find("unknown request id"), std::string::npos);
    // Dispatched as a notification without a method.
    ASSERT_EQ(observed_count(), before + 1);
    EXPECT_TRUE(observed_.back().is<types::notifications::Ignored>());
}

// Three requests step through the life of two threads: "settings" makes t's settings known and
// starts its child, "close" ends t, and "unload" ends the child. Each reply comes after the
// notifications of its rule, so the state can be read as soon as the request returns.
TEST_F(Dispatch, AClosedThreadLosesItsSettingsAndStillReachesTheObservers) {
    const json child_started = {{"notify", "thread/started"},
                                {"params", {{"thread", {{"id", "child"}, {"parentThreadId", "t"}}}}}};
    // A child may leave without thread/closed: the status notLoaded alone is enough for the
    // registry to drop it.
    const json child_gone = {{"notify", "thread/status/changed"},
                             {"params", {{"threadId", "child"}, {"status", {{"type", "notLoaded"}}}}}};
    scenario(json::array({rule("settings", {settings_notification("t", "m"), child_started, {{"reply", json::object()}}}),
                          rule("close", {{{"notify", "thread/closed"}, {"params", {{"threadId", " t "}}}},
                                         {{"reply", json::object()}}}),
                          rule("unload", {child_gone, {{"reply", json::object()}}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(on_actor_runtime(client->request("settings", json::object())));
    // Without this check the missing settings after the close would prove nothing, since they
    // might never have been stored.
    ASSERT_TRUE(client->shared().publishers.thread_settings->get("t"));
    // The registry saw the child thread start on this app-server.
    EXPECT_TRUE(registry::descendant_thread_residency(layout_.runtime.pair(), "child"));
    const auto before = observed_count();
    ASSERT_TRUE(on_actor_runtime(client->request("close", json::object())));
    // The close named the thread as " t " with blanks around it, so the settings are gone only if
    // the id is trimmed before the lookup.
    EXPECT_FALSE(client->shared().publishers.thread_settings->get("t"));
    EXPECT_EQ(observed_count(), before + 1);
    ASSERT_TRUE(on_actor_runtime(client->request("unload", json::object())));
    EXPECT_FALSE(registry::descendant_thread_residency(layout_.runtime.pair(), "child"));
}

// Follows one turn from its start to its completion: notifications that arrive before the start is
// answered, a second start refused while the route is taken, and an approval that nobody decided
// when the turn ends.
TEST_F(Dispatch, ATurnStartRoutesItsBufferedNotificationsAndItsCompletionDeclinesItsApprovals) {
    const json turn_started = {{"notify", "turn/started"}, {"params", {{"threadId", "t"}, {"turn", {{"id", "tu"}}}}}};
    const json item_started = {{"notify", "item/started"},
                               {"params", {{"threadId", "t"}, {"turnId", "tu"}, {"item", {{"id", "a"}}}}}};
    // The turn/start rule emits two notifications for turn tu before the reply that names tu. At
    // that moment no route for t:tu exists yet, so the actor has to hold them back.
    scenario(json::array({
        rule("settings", {settings_notification("t", "m"), {{"reply", json::object()}}}),
        rule("turn/start", {turn_started, item_started, {{"reply", {{"turn", {{"id", "tu"}}}}}}}),
        rule("complete",
             {server_request(51, "item/fileChange/requestApproval", approval_params("tu")),
              {{"notify", "turn/completed"},
               {"params", {{"threadId", "t"}, {"turn", {{"id", "tu"}, {"status", "completed"}}}}}},
              {{"reply", json::object()}}}),
    }));
    auto client = start_client();
    ASSERT_TRUE(client);
    // The thread's settings must be known before the turn starts, because a turn's settings are
    // taken from those of its thread; otherwise the lookup for {t, tu} below would find nothing.
    ASSERT_TRUE(on_actor_runtime(client->request("settings", json::object())));

    auto [reader, notifications] =
        platform::async::channel<CodexAppServerNotification>(notification_routing::delivery::kTurnNotificationCapacity);
    // The sender is copied into the command and the original is kept, so the second start below
    // can offer the same reader.
    auto started = on_caller(start_turn(*client, reader).receive());
    ASSERT_TRUE(started && *started);
    EXPECT_EQ(**started, (actor::pending::CodexAppServerTurnStart{"t", "tu"}));
    // What came before the answer reaches the reader after it, in order.
    auto first = on_caller(notifications.recv());
    auto second = on_caller(notifications.recv());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->is<types::notifications::TurnActivity>());
    EXPECT_TRUE(second->is<types::notifications::ItemStarted>());
    EXPECT_TRUE(client->shared().publishers.turn_settings->get({"t", "tu"}));

    // The same turn again while its reader listens.
    auto again = on_caller(start_turn(*client, reader).receive());
    // The fake runs its turn/start rule again and names tu once more. The route from the first
    // start still stands, so the second is answered with an error while the first reader keeps
    // listening.
    ASSERT_TRUE(again && !*again);
    EXPECT_EQ(again->error().to_string(), "External service error: codex app-server turn route 't:tu' is already registered");

    ASSERT_TRUE(on_actor_runtime(client->request("complete", json::object())));
    // No one in the test decides approval 51. The completion of its turn does, and the fake must
    // read back an explicit decline under the same id.
    auto decline = fake_read_reply_to(51);
    ASSERT_TRUE(decline);
    EXPECT_EQ((*decline)["result"], (json{{"decision", "decline"}}));
    std::vector<CodexAppServerNotification> seen;
    // How many notifications the refused start left in the channel is not fixed here, so the loop
    // reads up to the completion and the checks below count backwards from it.
    while (seen.empty() || !seen.back().is<types::notifications::TurnCompleted>()) {
        auto next = on_caller(notifications.recv());
        ASSERT_TRUE(next);
        seen.push_back(std::move(*next));
    }
    // The refused second start's own notifications came first; then the
    // approval, its decline, and the completion.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_TRUE(seen[seen.size() - 3].is<types::notifications::ApprovalRequested>());
    EXPECT_TRUE(seen[seen.size() - 2].is<types::notifications::ApprovalResolved>());
    // The turn's settings live as long as the turn: they were there after the start and must be
    // gone once it has completed.
    EXPECT_FALSE(client->shared().publishers.turn_settings->get({"t", "tu"}));
}

TEST_F(Dispatch, CommandsWriteWhatTheyMustAndFileWhatAwaitsAnAnswer) {
    scenario(json::array());
    auto client = start_client();
    ASSERT_TRUE(client);

    // No route, no approval: the interrupt still goes out.
    ASSERT_TRUE(on_caller(client->abandon_turn("t", "gone")));
    // Responses have no method, hence the empty default. The wait ends with the matching message
    // at the back of the list, and the next line makes sure of that before its parameters are
    // read.
    auto seen = received_until([](const json& m) { return m.value("method", "") == "turn/interrupt"; });
    ASSERT_EQ(seen.back().value("method", ""), "turn/interrupt");
    EXPECT_EQ(seen.back()["params"], (json{{"threadId", "t"}, {"turnId", "gone"}}));

    // A second request under one id ends the first caller's wait unanswered.
    const auto id = transport::process::next_request_id();
    auto [first_reply, first_answer] = platform::async::oneshot<Result<json>>();
    auto [second_reply, second_answer] = platform::async::oneshot<Result<json>>();
    // The commands are put into the queue by hand because the test needs to choose the id and use
    // it twice.
    ASSERT_TRUE(client->shared().commands.try_send(client::Request{"dup", 30s, json(), id, std::move(first_reply)}));
    ASSERT_TRUE(client->shared().commands.try_send(client::Request{"dup", 30s, json(), id, std::move(second_reply)}));
    auto first = on_caller(first_answer.receive());
    // Filing the second request replaces the first entry and its reply sender goes with it. The
    // caller therefore sees a closed channel, which is no value at all, and not a Result that
    // holds an error.
    EXPECT_FALSE(first.has_value());
    EXPECT_FALSE(second_answer.try_receive().has_value());
}

// The fake stops reading its input so that a long line cannot be written to the end. After a
// partial line nothing more can be sent intelligibly, so the actor must stop, and a caller that
// had no part in that write must learn the reason.
TEST_F(Dispatch, AWriteLeftHalfDoneStopsTheActorWithThatReason) {
    // The decline has to echo the id of the request, so an id of 70,000 characters makes the
    // answer itself too long to be written whole once the fake has stopped reading.
    const std::string huge_id(70000, '7');
    const std::string decided =
        "External service error: Codex app-server actor stopped after write failure: connection closed after a partial line";
    struct Case {
        std::string name;
        bool in_decline;
    };
    for (const Case& c : {Case{"a command write", false}, Case{"an approval decline", true}}) {
        SCOPED_TRACE(c.name);
        // Each round needs a fresh client on empty storage, so the fixture is taken down inside
        // the loop and its files are removed. This also unhooks the observer, so observed_ must
        // not be relied on in this test.
        TearDown();
        started_.clear();
        fs::remove_all(layout_.runtime.storage_home);
        fs::create_directories(layout_.runtime.storage_home);
        // "block/stop_reading" replies first and stops reading afterwards, so that request can
        // finish. "decline/trigger" has no reply: the completion of turn u makes the actor write
        // its long decline to a fake that no longer reads.
        scenario(json::array({
            rule("settings", {settings_notification("t", "m"), {{"reply", json::object()}}}),
            rule("block/stop_reading", {{{"reply", json::object()}}, {{"stop_reading", true}}}),
            rule("decline/trigger",
                 {server_request(huge_id, "item/fileChange/requestApproval", approval_params("u")),
                  {{"notify", "turn/completed"}, {"params", {{"threadId", "t"}, {"turn", {{"id", "u"}, {"status", "completed"}}}}}},
                  {{"stop_reading", true}}}),
        }));
        auto client = start_client();
        ASSERT_TRUE(client);
        const pid_t pid = fake_pid();
        auto observer = client->shared().publishers.approval_events.subscribe();
        ASSERT_TRUE(on_actor_runtime(client->request("settings", json::object())));
        // A limit the pushed clock cannot reach while a slow machine lets the
        // actor stop: the caller must see the write failure, not its own limit.
        auto pending = testing::start(*rt_, client->request_with_timeout("never/answered", json(), 1h));
        // Waiting until the fake has read this request makes sure it was written whole and is
        // pending before the writing side is blocked.
        ASSERT_TRUE(fake_read_method("never/answered"));

        std::optional<platform::async::OneshotReceiver<Result<std::optional<json>>>> resumed;
        if (c.in_decline) {
            auto trigger = testing::start(*rt_, client->request("decline/trigger", json()));
            (void)trigger;
        } else {
            ASSERT_TRUE(on_actor_runtime(client->request("block/stop_reading", json::object())));
            auto [reader, notifications] = platform::async::channel<CodexAppServerNotification>(16);
            auto [reply, answer] = platform::async::oneshot<Result<std::optional<json>>>();
            // The filler of 1 << 20, or 1,048,576, characters plays the part here that the long id
            // plays in the decline case. The command goes straight into the queue, so no caller's
            // timer runs beside it.
            client::CodexAppServerCommand command = client::ResumeTurn{
                "t", std::nullopt, json{{"threadId", "t"}, {"fill", std::string(1 << 20, 'x')}}, std::move(reader),
                transport::process::next_request_id(), std::move(reply)};
            ASSERT_TRUE(client->shared().commands.try_send(std::move(command)));
            resumed.emplace(std::move(answer));
        }
        // The write sleeps on its 5 s beside the waiting callers.
        ASSERT_TRUE(testing::eventually([&] { return rt_->manual_sleepers() >= (c.in_decline ? 3u : 2u); }));
        // The sleepers counted above are the limit of "never/answered" and the write's own 5 s,
        // and in the decline case the limit of the trigger as well: 2 or 3. Moving the clock
        // before the write sleeps would leave its timeout in the future.
        testing::advance_when_due(*rt_, *clock_, 5s);
        // Stopping the actor and its process may wait on the same manual clock, so it is pushed on
        // from here.
        ClockPusher pusher(clock_, 100ms);
        ASSERT_TRUE(pending.wait());
        // The unrelated caller gets the actor's reason for stopping, and the text is the same
        // whichever write was cut off.
        EXPECT_EQ(dispatch_error_text(pending.take()), decided);
        on_caller(client->wait_until_process_stopped());
        EXPECT_TRUE(testing::process_gone(pid));
        if (resumed) {
            auto answer = on_caller(resumed->receive());
            ASSERT_TRUE(answer && !*answer);
            // The caller whose own command was being written is told about the timeout of that
            // write, unlike the bystander above.
            EXPECT_EQ(answer->error().to_string(),
                      "External service error: External service error: Timed out writing to codex app-server after 5 "
                      "seconds");
            // The resume's suspension stays: the thread's settings are unknown.
            EXPECT_FALSE(client->shared().publishers.thread_settings->get("t"));
        }
    }
}

// The actor has two sources of work, the child's messages and the command queue. A child that
// never falls silent must not keep a queued shutdown waiting until its output is used up.
TEST_F(Dispatch, ABurstOfNotificationsDoesNotStarveAQueuedShutdown) {
    constexpr int kBurst = 20000;
    json one = {{"notify", "item/agentMessage/delta"},
                {"params", {{"threadId", "t"}, {"turnId", "u"}, {"itemId", "i"}, {"delta", "x"}}}};
    // The rule has no reply, so the request stays open and its result plays no part in the test.
    scenario(json::array({rule("burst", {{{"repeat", kBurst}, {"actions", json::array({one})}}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto burst = testing::start(*rt_, client->request("burst", json()));
    // The shutdown is queued after the first delta was seen; sent earlier, it could win without
    // having had to compete with the burst.
    ASSERT_TRUE(testing::eventually([&] { return observed_count() > 0; }));
    auto [reply, answer] = platform::async::oneshot<std::monostate>();
    ASSERT_TRUE(client->shared().commands.try_send(client::Shutdown{std::move(reply)}));
    ClockPusher pusher(clock_, 100ms);
    EXPECT_TRUE(on_caller(answer.receive()).has_value());
    // Had the actor drained the child's messages first, all 20,000 deltas would have been
    // observed. A smaller count shows that the shutdown was taken in between.
    EXPECT_LT(observed_count(), static_cast<std::size_t>(kBurst));
    on_caller(client->wait_until_process_stopped());
}

} // namespace
} // namespace tovalo::agents::codex::app_server
