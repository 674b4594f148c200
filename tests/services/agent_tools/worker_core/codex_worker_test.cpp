// A private worker as a hidden thread of the scripted fake app-server: what
// the thread and turn start send, how its tool calls reach the job through the
// actor, and what is released when it ends, fails or is dropped.
#include "services/agent_tools/worker_core/codex_worker.hpp"

#include "agents/codex/app_server/client/fake_client_fixture.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "platform/async/channel.hpp"
#include "services/agent_tools/worker_core/scripted_job.hpp"

namespace tovalo::services::agent_tools::worker_core::codex {
namespace {

using namespace agents::codex::app_server::testing_support;
using worker_core::testing_support::ScriptedJob;
using worker_core::testing_support::ToolCall;

json notify(std::string method, json params) { return {{"notify", std::move(method)}, {"params", std::move(params)}}; }
// Uses the ids that `thread_started` and `turn_started` hand out, `wt` and `turn-1`, so the worker
// takes the notification as the end of its own turn.
json turn_end(std::string status) {
    return notify("turn/completed", {{"threadId", "wt"}, {"turn", {{"id", "turn-1"}, {"status", std::move(status)}}}});
}
// Only the thread id is filled in. A test may leave out the turn id, the call id or the tool name
// to see how an incomplete call is handled.
json tool_request(int id, json params) {
    params["threadId"] = "wt";
    return {{"request", "item/tool/call"}, {"id", id}, {"params", std::move(params)}};
}
json thread_started() { return {{"reply", {{"thread", {{"id", "wt"}}}, {"model", "gpt-test"}}}}; }
// The turn is still in progress in this reply, so the worker goes on waiting until a
// `turn/completed` notification, a stop or a closed stream.
json turn_started() { return {{"reply", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}}; }
json answered() { return {{"reply", json::object()}}; }

// Drives `run_worker` directly on a client of the fixture, without the registry or `run`, so that
// each way of ending can be checked by the requests the fake received and by the entries in
// `WORKERS()`.
class CodexWorker : public FakeClientTest {
protected:
    using Body = std::expected<void, std::string>;

    // The worker on a fresh client, raced against a stop signal the test sends.
    testing::Started<Body> start_worker() {
        client_ = start_client();
        // Thrown because gtest's `ASSERT_` macros cannot be used in a method that returns a value.
        if (!client_) throw std::runtime_error("no client");
        auto [stop, stopped] = platform::async::oneshot<std::string>();
        // The sender is kept in the fixture for the whole test, so the channel stays open even in
        // tests that send no stop.
        stop_.emplace(std::move(stop));
        // The client comes straight from the fixture, so a default-built lease fills the place of
        // a real one. `run_until` ends with whichever comes first, the worker's result or the
        // stop, whose text then becomes the error.
        return testing::start(*caller_, run_until(run_worker(client_, std::make_unique<CodexAppServerLease>(), job_,
                                                             worker_request(*job_)),
                                                  wait_for_stop(std::move(stopped))));
    }
    // Takes the receiver by value, so that it lives in the coroutine for as long as the wait does.
    static StopSignal wait_for_stop(platform::async::OneshotReceiver<std::string> stopped) {
        auto reason = co_await stopped.receive();
        // A sender that is dropped unsent gives no reason. Waiting on instead of returning keeps
        // that from counting as a stop.
        if (!reason) co_await platform::async::sleep(std::chrono::hours(24));
        co_return reason ? *reason : std::string();
    }
    std::size_t count_sent(const std::string& method) { return received_params(method).size(); }
    // Takes the result only if the worker is done. On a timeout the test gets an ordinary error to
    // compare instead of blocking on a result that is not there.
    Body finished(testing::Started<Body>& worker) {
        EXPECT_TRUE(worker.wait());
        return worker.done() ? worker.take() : Body(std::unexpected(std::string("the worker did not end")));
    }

    std::shared_ptr<ScriptedJob> job_ = std::make_shared<ScriptedJob>();
    std::shared_ptr<CodexAppServerClient> client_;
    std::optional<platform::async::OneshotSender<std::string>> stop_;
};

TEST_F(CodexWorker, ACompletedTurnAnswersItsToolsAndUnloadsTheThread) {
    // The three calls differ in what they carry: 501 is complete, 502 has neither tool nor
    // arguments, and 503 names a namespace that is not the job's. The `turn/interrupt` rule is
    // there so that an unwanted interrupt would be answered and counted.
    scenario(json::array({
        rule("thread/start", json::array({thread_started()})),
        rule("turn/start",
             {turn_started(),
              tool_request(501, {{"turnId", "turn-1"}, {"callId", "c1"}, {"namespace", "doc"}, {"tool", "outline"},
                                 {"arguments", {{"depth", 2}}}}),
              tool_request(502, {{"namespace", "doc"}}),
              tool_request(503, {{"namespace", "other"}, {"tool", "outline"}})}),
        rule("end", json::array({turn_end("completed"), answered()})),
        rule("thread/unload", json::array({answered()})),
        rule("turn/interrupt", json::array({answered()})),
    }));
    auto worker = start_worker();
    auto text_of = [&](int id) {
        auto reply = fake_read_reply_to(id);
        // A missing reply becomes a text of its own, so it shows up as a failed comparison instead
        // of reading an empty optional.
        return reply ? (*reply)["result"]["contentItems"][0]["text"].get<std::string>() : std::string("no reply");
    };
    EXPECT_EQ(text_of(501), "did outline");
    // A call without a tool name still reaches the job, with an empty name and null arguments, so
    // the answer is `did ` with nothing after it.
    EXPECT_EQ(text_of(502), "did ");
    EXPECT_EQ(text_of(503), std::string(kNotAPrivateTool));
    // Only two calls are listed: 503 was answered with `kNotAPrivateTool` without the job being
    // asked.
    EXPECT_EQ(job_->calls(), (std::vector<ToolCall>{{501, "outline", {{"depth", 2}}}, {502, "", nullptr}}));
    EXPECT_EQ(job_->started, 1);
    // The entry has to stay for as long as the turn runs, since tool calls find their worker by
    // thread id.
    EXPECT_TRUE(WORKERS()->contains("wt"));

    // `end` is a method made up for this script. It keeps the turn open until the answers above
    // have been checked, then makes the fake send the completion.
    ASSERT_TRUE(on_actor_runtime(client_->request("end", json::object())));
    auto ended = finished(worker);
    EXPECT_TRUE(ended) << ended.error();
    EXPECT_FALSE(WORKERS()->contains("wt"));
    // Counted without polling, unlike after a failure or a drop: a worker that ends normally has
    // sent its unload before it returns.
    EXPECT_EQ(count_sent("thread/unload"), 1u);
    EXPECT_EQ(count_sent("turn/interrupt"), 0u);
    EXPECT_EQ(job_->finished, 0); // `finish` belongs to `run`

    const json start = received_params("thread/start").at(0);
    EXPECT_EQ(start["ephemeral"], true);
    EXPECT_EQ(start["approvalPolicy"], "never");
    // The direct-only list holds the job's own namespace, the same name as in `dynamicTools`
    // below.
    EXPECT_EQ(start["config"], (json{{"features.code_mode.direct_only_tool_namespaces", {"doc"}},
                                     {"features.code_mode_only_strict_3p_tools", false}}));
    EXPECT_EQ(start["cwd"], "/work/project");
    // The job's tools travel as one namespace entry with the tools nested in it, not as one entry
    // per tool.
    ASSERT_EQ(start["dynamicTools"].size(), 1u);
    EXPECT_EQ(start["dynamicTools"][0]["type"], "namespace");
    EXPECT_EQ(start["dynamicTools"][0]["name"], "doc");
    EXPECT_EQ(start["dynamicTools"][0]["description"], "Private document tools.");
    EXPECT_EQ(start["dynamicTools"][0]["tools"][0]["name"], "outline");
    const json turn = received_params("turn/start").at(0);
    EXPECT_EQ(turn["threadId"], "wt");
    EXPECT_EQ(turn["input"][0]["text"], "Begin with the outline.");
    EXPECT_EQ(turn["approvalPolicy"], "never");
}

TEST_F(CodexWorker, AFailedTurnIsAbandoned) {
    scenario(json::array({rule("thread/start", json::array({thread_started()})), rule("turn/start", json::array({turn_started(), turn_end("failed")})),
                          rule("thread/unload", json::array({answered()})), rule("turn/interrupt", json::array({answered()}))}));
    auto worker = start_worker();
    auto ended = finished(worker);
    EXPECT_FALSE(ended);
    EXPECT_EQ(job_->started, 1);
    // An abandoned turn is interrupted as well as unloaded. These requests may still be on their
    // way when the worker has returned its error, so the counts are polled.
    EXPECT_TRUE(testing::eventually([&] { return count_sent("turn/interrupt") == 1 && count_sent("thread/unload") == 1; },
                                    10000ms));
    EXPECT_FALSE(WORKERS()->contains("wt"));
}

TEST_F(CodexWorker, AFailedThreadStartLeavesNothing) {
    scenario(json::array({rule("thread/start", {{{"error", {{"code", -32000}, {"message", "no threads today"}}}}}),
                          rule("thread/unload", json::array({answered()}))}));
    auto worker = start_worker();
    auto ended = finished(worker);
    ASSERT_FALSE(ended);
    // Looks for the server's message inside the error, which leaves the text around it free to
    // change.
    EXPECT_NE(ended.error().find("no threads today"), std::string::npos) << ended.error();
    EXPECT_EQ(job_->started, 0);
    EXPECT_FALSE(WORKERS()->contains("wt"));
    EXPECT_EQ(count_sent("turn/start"), 0u);
    // The failed start gave no thread id, so there is nothing to unload, and the job was never
    // told that it started.
    EXPECT_EQ(count_sent("thread/unload"), 0u);
}

TEST_F(CodexWorker, ADropDuringTheStartUnloadsTheThreadOnceItStarts) {
    scenario(json::array({rule("thread/start", {{{"wait_for_file", "start-now"}}, thread_started()}),
                          rule("thread/unload", json::array({answered()}))}));
    auto worker = start_worker();
    // Waits until the fake has the request. The stop then lands while the reply is held back by
    // `wait_for_file`, the moment at which a thread may exist whose id the client does not know
    // yet.
    ASSERT_TRUE(fake_read_method("thread/start"));
    stop_->send("the parent run ended");
    // The worker ends here although the reply is still held back, so a stop does not wait for the
    // server.
    auto ended = finished(worker);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "the parent run ended");
    // Creating the file lets the held reply go. Only now does the client learn the id `wt`, and
    // the unload has to follow from that late reply, with the worker itself long gone.
    std::ofstream(layout_.runtime.storage_home / "start-now") << "";
    EXPECT_TRUE(testing::eventually([&] { return count_sent("thread/unload") == 1; }));
    EXPECT_EQ(received_params("thread/unload").at(0), (json{{"threadId", "wt"}}));
    EXPECT_FALSE(WORKERS()->contains("wt"));
    EXPECT_EQ(job_->started, 0);
}

TEST_F(CodexWorker, ADropDuringTheTurnAbandonsItAndUnloads) {
    scenario(json::array({rule("thread/start", json::array({thread_started()})), rule("turn/start", json::array({turn_started()})),
                          rule("thread/unload", json::array({answered()})), rule("turn/interrupt", json::array({answered()}))}));
    auto worker = start_worker();
    // The job starts only once its thread has, so this makes the stop hit a running worker and not
    // one that is still starting.
    ASSERT_TRUE(testing::eventually([&] { return job_->started == 1; }));
    EXPECT_TRUE(WORKERS()->contains("wt"));
    stop_->send("stopped by the user");
    auto ended = finished(worker);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "stopped by the user");
    EXPECT_TRUE(testing::eventually([&] { return count_sent("turn/interrupt") == 1 && count_sent("thread/unload") == 1; },
                                    10000ms));
    // Polled, because the entry may be removed a little after the stop has already given the
    // worker its result.
    EXPECT_TRUE(testing::eventually([&] { return !WORKERS()->contains("wt"); }));
}

TEST_F(CodexWorker, AClosedOutputFailsTheWorker) {
    // The short sleep separates the reply to `turn/start` from the end of the output, so the turn
    // is running when the stream closes. There is no `thread/unload` rule, as a closed output
    // could not carry its answer.
    scenario(json::array({rule("thread/start", json::array({thread_started()})),
                          rule("turn/start", {turn_started(), {{"sleep_ms", 50}}, {{"close_stdout", true}}})}));
    auto worker = start_worker();
    // The actor's own shutdown waits on its clock.
    ClockPusher pusher(clock_, 500ms);
    auto ended = finished(worker);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "Codex app-server notification stream closed");
    EXPECT_EQ(job_->started, 1);
    EXPECT_TRUE(testing::eventually([&] { return !WORKERS()->contains("wt"); }));
}

// Needs no client or fixture: no worker is registered under `gone`, so the call is answered at
// once, in the same reply shape as a tool result and under the id of the request.
TEST(CodexWorkerCalls, AThreadWithoutAWorker) {
    auto reply = testing::run(platform::async::Runtime::global(),
                              handle_worker_call(7, json{{"threadId", "gone"}, {"namespace", "doc"}}));
    EXPECT_EQ(reply["result"]["contentItems"][0]["text"], std::string(kNotARunningWorker));
    EXPECT_EQ(reply["id"], 7);
}

} // namespace
} // namespace tovalo::services::agent_tools::worker_core::codex
