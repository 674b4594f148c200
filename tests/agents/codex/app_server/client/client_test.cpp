// The client handle and its actor against the scripted fake app-server: the
// request path and its limits, the ends of the actor, the kill of the child.
#include "agents/codex/app_server/client/fake_client_fixture.hpp"


namespace tovalo::agents::codex::app_server {
namespace {

using namespace testing_support;
using chat::approvals::models::ChatApprovalDecision;
using chat::approvals::models::ChatApprovalRequest;
using chat::approvals::models::ChatApprovalRequestId;

// The thread, turn and item ids match those in resolve() below and those the fake sends in the
// shutdown test. Only the request id varies.
ChatApprovalRequest approval(std::int64_t id) {
    ChatApprovalRequest r;
    r.request_id = ChatApprovalRequestId::integer(id);
    r.kind = chat::presentation::ChatTimelineApprovalKind::FileChange;
    r.thread_id = "t";
    r.turn_id = "u";
    r.item_id = "i";
    r.available_decisions = {ChatApprovalDecision::Accept, ChatApprovalDecision::Decline};
    return r;
}

// The overloads turn any outcome into text, so one string comparison covers success and failure.
// An unexpected success reads "(success)" in the test output.
std::string error_text(const Result<json>& r) { return r ? std::string("(success)") : r.error().to_string(); }
std::string error_text(const Result<void>& r) { return r ? std::string("(success)") : r.error().to_string(); }
std::string error_text(const Result<bool>& r) { return r ? std::string("(success)") : r.error().to_string(); }

using FakeClient = FakeClientTest;
using Operation = platform::async::Task<std::string> (*)(CodexAppServerClient&);

// These wrappers give every client call the same signature, so the tables below can hold them as
// function pointers. Each keeps a reference to the client across its suspensions, so the client
// must outlive the task. The method names "late" and "full" reappear in the expected error texts.
platform::async::Task<std::string> request_late(CodexAppServerClient& c) { co_return error_text(co_await c.request("late", json())); }
platform::async::Task<std::string> request_full(CodexAppServerClient& c) { co_return error_text(co_await c.request("full", json())); }
platform::async::Task<std::string> resolve(CodexAppServerClient& c) {
    CodexAppServerApprovalResolution resolution{ChatApprovalRequestId::integer(1), "t", "u", "i",
                                                ChatApprovalDecision::Accept};
    auto resolved = co_await c.resolve_approval(std::move(resolution));
    co_return error_text(resolved);
}
platform::async::Task<std::string> claim(CodexAppServerClient& c) {
    co_return error_text(co_await c.claim_observed_approval(approval(1)));
}
platform::async::Task<std::string> cleanup(CodexAppServerClient& c) {
    std::vector<ChatApprovalRequest> requests{approval(1)};
    auto declined = co_await c.decline_observed_approvals(std::move(requests));
    co_return error_text(declined);
}
platform::async::Task<std::string> abandon(CodexAppServerClient& c) {
    co_return error_text(co_await c.abandon_turn("t", "u"));
}

// Covers both ends of a request: one the fake answers, and one it ignores until the actor's own 30
// s bound ends it.
TEST_F(FakeClient, ARequestGetsItsResultAndAnUnansweredOneExpiresAtThirtySeconds) {
    scenario(json::array({rule("thread/list", {{{"reply", {{"data", json::array({1, 2})}}}}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    auto listed = on_actor_runtime(client->request("thread/list", json::object()));
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(*listed, (json{{"data", {1, 2}}}));
    // The id on the wire came from the shared counter and params went as given.
    auto seen = received_until([](const json& m) { return m.value("method", "") == "thread/list"; });
    EXPECT_EQ(seen.back()["params"], json::object());
    EXPECT_TRUE(seen.back()["id"].is_number_unsigned());

    // The bounds of the request that was answered leave the clock once their
    // cancellation has run; counted with the next request's, they would let
    // the clock move before the actor sleeps on its bound.
    ASSERT_TRUE(testing::eventually([&] { return rt_->manual_sleepers() == 0; }));
    // The task is started and not awaited, because the test itself has to move the clock before
    // the request can end.
    auto silent = testing::start(*rt_, client->request("model/list", json()));
    // Waiting until the fake has read the request makes sure it was sent before time moves.
    ASSERT_TRUE(fake_read_method("model/list"));
    // The request waits on its 31 s, the actor on the request's 30 s.
    testing::advance_when_asleep(*rt_, *clock_, 2, 30s);
    ASSERT_TRUE(silent.wait());
    // This is the actor's text. When the actor is stuck, the caller's own wait runs out instead
    // and says "timed out after 30 seconds", as the next test shows.
    EXPECT_EQ(error_text(silent.take()), "External service error: codex app-server model/list timed out before completion");
    // Null params leave the member out of the message altogether, unlike the empty object sent
    // above.
    EXPECT_FALSE(received_until([](const json& m) { return m.value("method", "") == "model/list"; })
                     .back()
                     .contains("params"));
}

// Runs in stages that build on each other: reply waits with room in the queue, queue waits once it
// is full, the kill, and calls to the stopped actor. The order matters because the commands left
// over from the first stage count towards filling the queue.
TEST_F(FakeClient, ABlockedActorBoundsEveryWaitAndTheKillEndsIt) {
    scenario(blocking_rules());
    auto client = start_client();
    ASSERT_TRUE(client);
    // The pid is read while the child still runs, so its end can be checked after the kill.
    const pid_t pid = fake_pid();
    block_the_actor(*client);

    // Each reply wait runs out on the caller's clock while the actor is stuck.
    struct ReplyCase {
        std::string name;
        Operation run;
        // This is how long the caller really waits, which can be longer than the time named in the
        // text. A request waits 31 s and reports 30, an approval resolution waits 6 s and reports
        // 5.
        std::chrono::milliseconds wait;
        std::string expected;
    };
    const std::vector<ReplyCase> reply_cases = {
        {"request", request_late, 31s, "External service error: codex app-server late timed out after 30 seconds"},
        {"resolve", resolve, 6s, "External service error: Timed out resolving codex app-server approval after 5 seconds"},
        {"cleanup", cleanup, 6s, "External service error: Timed out cleaning up codex app-server approvals after 6 seconds"},
    };
    for (const auto& rc : reply_cases) {
        SCOPED_TRACE(rc.name);
        // The wait runs on the caller's runtime and clock, so the stuck actor cannot hold it up.
        auto waiting = testing::start(*caller_, rc.run(*client));
        // Just short of the bound nothing has ended.
        testing::advance_when_asleep(*caller_, *caller_clock_, 1, rc.wait - 1ms);
        EXPECT_TRUE(::tovalo::testing::still_asleep_within(*caller_, 1ms));
        EXPECT_FALSE(waiting.done());
        // The last millisecond reaches the bound exactly. For the request that is 30,999 ms and
        // then 1 ms more.
        caller_clock_->advance(1ms);
        ASSERT_TRUE(waiting.wait());
        EXPECT_EQ(waiting.take(), rc.expected);
    }

    // The queue holds 256: abandons fill what the reply cases left free.
    std::size_t queued = reply_cases.size();
    while (queued < client::kCommandCapacity) {
        // An abandon succeeds as soon as it is queued, without an answer from the actor. That is
        // why it can fill the queue here and has no row among the reply cases.
        ASSERT_TRUE(on_caller(client->abandon_turn("t", "u" + std::to_string(queued)))) << queued;
        ++queued;
    }
    struct QueueCase {
        std::string name;
        Operation run;
        std::string full;
    };
    // With no free place each command fails after the same 5 s, so the rows need no wait of their
    // own. The texts say "queueing", which tells this failure from a reply that never came. The
    // rows are used again once the actor has stopped.
    const std::vector<QueueCase> queue_cases = {
        {"request", request_full, "External service error: Timed out queueing codex app-server full after 5 seconds"},
        {"resolve", resolve,
         "External service error: Timed out queueing codex app-server approval resolution after 5 seconds"},
        {"claim", claim, "External service error: Timed out queueing codex app-server approval claim after 5 seconds"},
        {"cleanup", cleanup, "External service error: Timed out queueing codex app-server approval cleanup after 5 seconds"},
        {"abandon", abandon, "External service error: Timed out queueing codex app-server turn abandon after 5 seconds"},
    };
    for (const auto& qc : queue_cases) {
        SCOPED_TRACE(qc.name);
        auto waiting = testing::start(*caller_, qc.run(*client));
        testing::advance_when_asleep(*caller_, *caller_clock_, 1, 5s);
        ASSERT_TRUE(waiting.wait());
        EXPECT_EQ(waiting.take(), qc.full);
    }

    // The kill reaches the child although the actor is stuck and its queue full.
    EXPECT_FALSE(client->process_has_stopped());
    // The kill does not travel through the command queue, which has no room left and no one
    // reading it.
    client->kill_process();
    EXPECT_TRUE(testing::process_gone(pid, 5000ms));
    {
        // The pusher works on clock_, not on the caller's clock, and ends with this block.
        ClockPusher pusher(clock_, 500ms);
        ASSERT_TRUE(platform::async::block_on(*caller_, client->wait_until_process_stopped(), kBound));
    }
    EXPECT_TRUE(client->process_has_stopped());
    ASSERT_TRUE(started_blocker_.wait());
    // The request that blocked the actor must end too, and with an error, once the child is dead.
    EXPECT_FALSE(started_blocker_.take());

    // A stopped actor answers at once.
    for (const auto& qc : queue_cases) {
        SCOPED_TRACE(qc.name);
        // No clock is moved here, so a call that still waited out its 5 s queue bound would not
        // return with this text.
        EXPECT_EQ(on_caller(qc.run(*client)), "External service error: Codex app-server actor is closed");
    }
    // Both calls only have to return on a stopped actor. There is no result to compare.
    on_caller(client->forget_turn_route("t", "u"));
    on_caller(client->wait_until_closed());
}

// When the child closes its output, the actor ends itself, fails the open request with the reason
// and sees to the child before it reports the stop.
TEST_F(FakeClient, TheEndOfTheChildsOutputStopsTheActorBeforeTheFlagIsSet) {
    scenario(json::array({rule("account/read", {{{"close_stdout", true}}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    const pid_t pid = fake_pid();
    // The fake keeps reading its input: the stop gives it its 2 s, then kills it.
    ClockPusher pusher(clock_, 100ms);
    auto failed = on_actor_runtime(client->request("account/read", json()));
    // The prefix appears twice because the read error is placed, with its own prefix, inside the
    // actor's error.
    EXPECT_EQ(error_text(failed),
              "External service error: Codex app-server actor stopped after read failure: External service error: "
              "codex app-server closed stdout");
    on_caller(client->wait_until_process_stopped());
    EXPECT_TRUE(testing::process_gone(pid));
    // A request made after the stop gets the general closed text and no longer the read failure
    // that caused it.
    EXPECT_EQ(error_text(on_caller(client->request("x", json()))),
              "External service error: Codex app-server actor is closed");
}

TEST_F(FakeClient, ShutdownFailsRequestsDeclinesApprovalsAndAnswersOnceTheChildIsGone) {
    // The rule answers turn/steer with an approval request of its own, id 41, and sends no reply.
    // Both the client's request and the approval are then open when the shutdown arrives.
    scenario(json::array({rule("turn/steer", {{{"request", "item/fileChange/requestApproval"}, {"id", 41},
                                               {"params", {{"threadId", "t"}, {"turnId", "u"}, {"itemId", "i"}}}}})}));
    auto client = start_client();
    ASSERT_TRUE(client);
    const pid_t pid = fake_pid();
    // An observer makes the approval pending instead of declined at once.
    auto observer = client->shared().publishers.approval_events.subscribe();
    auto pending = testing::start(*rt_, client->request("turn/steer", json::object()));
    // Receiving the event proves that the actor has taken in the approval. Without this wait the
    // shutdown could overtake it and there would be nothing to decline.
    ASSERT_TRUE(testing::eventually([&] { return observer.try_recv().has_value(); }));

    auto [reply, answer] = platform::async::oneshot<std::monostate>();
    // The command goes straight into the actor's queue with its own reply channel, so the test can
    // see when the shutdown is answered.
    ASSERT_TRUE(client->shared().commands.try_send(client::Shutdown{std::move(reply)}));
    ClockPusher pusher(clock_, 100ms);
    auto answered = on_caller(answer.receive());
    // A value means that the actor sent its answer and did not just drop the channel.
    EXPECT_TRUE(answered.has_value());
    EXPECT_TRUE(testing::process_gone(pid));
    ASSERT_TRUE(pending.wait());
    EXPECT_EQ(error_text(pending.take()), "External service error: Codex app-server actor shutting down");
    // The decline has to reach the child before it goes away, so it is looked up by id 41 in what
    // the fake has read.
    auto decline = fake_read_reply_to(41);
    ASSERT_TRUE(decline);
    EXPECT_EQ((*decline)["result"], (json{{"decision", "decline"}}));
    on_caller(client->wait_until_process_stopped());
}

TEST_F(FakeClient, DroppingTheLastHandleStopsTheActor) {
    scenario(json::array());
    auto client = start_client();
    ASSERT_TRUE(client);
    // The fixture's own entries are released first. A handle kept there would mean that the reset
    // below does not drop the last one.
    started_.clear();
    const pid_t pid = fake_pid();
    // The stop signal is copied out now, because the client it is read from is gone by the time it
    // is awaited.
    auto stopped = client->shared().publishers.stopped;
    auto [reply, answer] = platform::async::oneshot<Result<json>>();
    {
        // The request is sent as a bare command, so no running client call depends on the handle
        // when it is reset. The block ends the copied sender before that point as well.
        auto sender = client->shared().commands;
        ASSERT_TRUE(sender.try_send(client::Request{"never/answered", 30s, json(), transport::process::next_request_id(),
                                                    std::move(reply)}));
    }
    // The fake must have read the request before the handle goes, so that it is really pending
    // when the actor stops.
    ASSERT_TRUE(fake_read_method("never/answered"));
    client.reset();
    ClockPusher pusher(clock_, 100ms);
    auto failed = on_caller(answer.receive());
    ASSERT_TRUE(failed.has_value());
    // The open request is failed and not left hanging, with a text that differs from the one for a
    // shutdown.
    EXPECT_EQ(error_text(*failed), "External service error: Codex app-server actor stopped");
    on_caller(stopped->wait());
    EXPECT_TRUE(testing::process_gone(pid));
}

TEST_F(FakeClient, NotificationsOfTheHandshakeAreHandledFirstInOrder) {
    auto settings = [](const char* model) {
        return json{{"notify", "thread/settings/updated"},
                    {"params", {{"threadId", "t"},
                                {"threadSettings", {{"approvalPolicy", "never"}, {"model", model}}}}}};
    };
    // Both notifications belong to the same thread and differ only in the model, so the value that
    // remains shows which was handled last.
    scenario(json::array(), json::array({settings("first"), settings("second")}));
    auto client = start_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(testing::eventually([&] { return client->shared().publishers.thread_settings->get("t").has_value(); }));
    // The later update replaces the earlier one. Handled in reverse, they would leave "first"
    // here.
    EXPECT_EQ(client->shared().publishers.thread_settings->get("t")->model, "second");
}

} // namespace
} // namespace tovalo::agents::codex::app_server
