// The worker runtime over the scripted Claude host, started as the packaged
// runtime: the settings variant picks the agent, `finish` gives the result of
// a normal end only, and the host is stopped however the worker ends.
#include "services/agent_tools/worker_core/runtime.hpp"

#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/channel.hpp"
#include "services/agent_tools/worker_core/claude_worker.hpp"
#include "services/agent_tools/worker_core/scripted_job.hpp"
#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"
#include "support/fake_claude_runtime.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::agent_tools::worker_core {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::ScriptedJob;
using testing_support::ToolCall;

// Goes out with the `toolCall` event and must come back unchanged in the job's call and in the
// `toolResult` request.
constexpr std::string_view kRequestId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

json rule(json match, json actions) { return {{"match", std::move(match)}, {"actions", std::move(actions)}}; }
// Without an argument the result is null, which is enough for a request whose answer carries
// nothing.
json answer(json result = nullptr) { return {{"answer", {{"result", std::move(result)}}}}; }
json event(json value) { return {{"event", std::move(value)}}; }
// Sets the type itself, so a case lists only the members that matter to it, and may list none.
json result_message(json members) {
    members["type"] = "result";
    return event({{"event", "message"}, {"message", std::move(members)}});
}

StopSignal never_stops() {
    co_await platform::async::sleep(std::chrono::hours(24));
    co_return std::string("never");
}
// A sender dropped unsent also ends the wait, with the text `dropped`, so a worker in a test
// cannot hang on a lost sender.
StopSignal stops_on(platform::async::OneshotReceiver<std::string> stop) {
    auto reason = co_await stop.receive();
    co_return reason ? *reason : std::string("dropped");
}

// Each test scripts the host, runs the worker to its end and then reads what the host recorded.
// `job_` is replaced where a test needs another route, another result or fresh counts.
class WorkerRuntime : public ::testing::Test {
protected:
    // Blocks until the worker has ended. The default stop is built anew for each call, which
    // matters because `run` consumes it.
    WorkerOutcome run_worker(const WorkerSettings& settings, StopSignal stop = never_stops()) {
        return tovalo::testing::run(platform::async::Runtime::global(), run(app_, settings, job_, std::move(stop)));
    }
    // With `ignore_eof` the host stays alive when its input is closed, so a test can tell whether
    // the worker relies on that alone to stop it.
    void host_scenario(json rules, bool ignore_eof = false) {
        fake_.host_scenario({{"rules", std::move(rules)}, {"ignore_eof", ignore_eof}});
    }
    std::vector<json> requests(const std::string& method) {
        std::vector<json> out;
        for (const json& r : fake_.host_records()) {
            if (r.value("kind", "") != "request") continue;
            // Parses without throwing: a line that is not JSON gives a discarded value, which is
            // not an object and is passed over.
            json line = json::parse(r["line"].get<std::string>(), nullptr, false);
            if (line.is_object() && line.value("method", "") == method) out.push_back(line);
        }
        return out;
    }
    // Every host this test started has exited.
    bool hosts_gone() {
        // Goes by the process ids in the `start` records and gives each process up to ten seconds
        // to exit. With no such record the answer is true, so this does not prove that a host ran.
        for (const json& r : fake_.host_records()) {
            if (r.value("kind", "") == "start" && !tovalo::testing::process_gone(r["pid"].get<pid_t>(), 10000ms)) {
                return false;
            }
        }
        return true;
    }

    // The order of these members matters: the app handle is built on `dir_`, and the fake runtime
    // is placed in that handle's resources directory.
    tovalo::testing::TempDir dir_;
    std::shared_ptr<tovalo::testing::RecordingAppHandle> app_ =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
    tovalo::testing::FakeClaudeRuntime fake_{app_->directories().resources, dir_.path() / "fake"};
    std::shared_ptr<ScriptedJob> job_ = std::make_shared<ScriptedJob>();
    const WorkerSettings claude_{WorkerSettings::Claude{"default", "claude-test", "high"}};
};

TEST_F(WorkerRuntime, AClaudeWorkerAnswersItsToolsAndEndsWithFinish) {
    // The `permissionRequest` event before the tool call and the assistant message before the
    // result belong to no step of the worker. It has to pass over both: the job sees one call, and
    // only the `result` message ends the run.
    host_scenario(json::array({
        rule({{"method", "openWorker"}},
             json::array({answer(json{{"ok", true}}), event({{"event", "permissionRequest"}, {"tool", "x"}}),
                          event({{"event", "toolCall"},
                                 {"requestId", kRequestId},
                                 {"tool", "outline"},
                                 {"arguments", {{"depth", 2}}}})})),
        rule({{"method", "toolResult"}},
             json::array({answer(), event({{"event", "message"}, {"message", {{"type", "assistant"}}}}),
                          result_message({{"subtype", "success"}, {"is_error", false}})})),
    }));
    auto outcome = run_worker(claude_);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, "summary");
    EXPECT_EQ(job_->started, 1);
    EXPECT_EQ(job_->finished, 1);
    // Here the request id reaches the job as a string, while a Codex worker passes on a number, so
    // the job's calls hold either.
    EXPECT_EQ(job_->calls(), (std::vector<ToolCall>{{std::string(kRequestId), "outline", {{"depth", 2}}}}));

    const json open = requests("openWorker").at(0);
    EXPECT_EQ(open["cwd"], "/work/project");
    EXPECT_EQ(open["model"], "claude-test");
    EXPECT_EQ(open["effort"], "high");
    EXPECT_EQ(open["instructions"], "Write the document.");
    EXPECT_EQ(open["prompt"], "Begin with the outline.");
    EXPECT_EQ(open["appCapabilities"]["instructions"], "Private document tools.");
    // Each tool is sent with the approval `desktop`, and a tool without an input schema is sent
    // with a null one instead of leaving the member out.
    EXPECT_EQ(open["appCapabilities"]["tools"],
              (json::array({{{"name", "outline"}, {"description", "Writes the outline."},
                             {"inputSchema", {{"type", "object"}}}, {"approval", "desktop"}},
                            {{"name", "review"}, {"description", "Reviews it."}, {"inputSchema", nullptr},
                             {"approval", "desktop"}}})));
    // `at(0)` throws when no result was sent, so a missing request fails the test instead of
    // reading past the end.
    const json result = requests("toolResult").at(0);
    EXPECT_EQ(result["requestId"], kRequestId);
    EXPECT_EQ(result["result"]["contentItems"][0]["text"], "did outline");
    EXPECT_TRUE(hosts_gone());
}

TEST_F(WorkerRuntime, HowAClaudeWorkerFails) {
    struct Case {
        std::string name;
        json after_open;
        std::string expected;
    };
    // The reason is the first string in `errors`, so `{7, "first", "second"}` gives `first`. With
    // no string there, `result` is used, as in `too long`, and after that `no reason given`. A
    // missing subtype reads as `unknown`. `is_error` outweighs a `success` subtype.
    const std::vector<Case> cases = {
        {"failed without a reason", json::array({event({{"event", "failed"}})}),
         "The Claude worker failed: no reason given"},
        {"failed", json::array({event({{"event", "failed"}, {"error", "quota"}})}), "The Claude worker failed: quota"},
        {"closed", json::array({event({{"event", "closed"}})}), "The Claude worker ended without a result."},
        {"success with an error", json::array({result_message({{"subtype", "success"}, {"is_error", true},
                                                                {"errors", {7, "first", "second"}}})}),
         "The Claude worker stopped (success): first"},
        {"another subtype", json::array({result_message({{"subtype", "error_max_turns"}, {"errors", json::array()},
                                                          {"result", "too long"}})}),
         "The Claude worker stopped (error_max_turns): too long"},
        {"no subtype", json::array({result_message(json::object())}), "The Claude worker stopped (unknown): no reason given"},
        // The host's event queue reports the end of its output as a failure.
        {"end of output", json::array({{{"close_stdout", true}}}),
         "The Claude worker failed: The Claude host closed its output."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The open is answered before the failing events, so each case fails a worker that has
        // already started.
        json actions = json::array({answer(json{{"ok", true}})});
        for (const json& a : c.after_open) actions.push_back(a);
        host_scenario(json::array({rule({{"method", "openWorker"}}, actions)}));
        // A new job for each case, so that the counts below start from zero.
        job_ = std::make_shared<ScriptedJob>();
        auto outcome = run_worker(claude_);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.expected);
        EXPECT_EQ(job_->started, 1);
        // A failed worker does not get as far as `finish`, so no summary can come from a draft
        // that was left halfway.
        EXPECT_EQ(job_->finished, 0);
    }
    EXPECT_TRUE(hosts_gone());
}

TEST_F(WorkerRuntime, TheVariantAloneChoosesTheAgent) {
    // A job without a project folder: the Claude worker refuses before any process starts.
    job_ = std::make_shared<ScriptedJob>(route::AppToolRoute{"chat-1", "run-1", std::nullopt});
    auto claude = run_worker(claude_);
    ASSERT_FALSE(claude);
    EXPECT_EQ(claude.error(), claude::kNoProjectFolder);
    // With no record at all, not even a `start`, no host process was launched.
    EXPECT_TRUE(fake_.host_records().empty());
    // An account that no longer exists starts no host either.
    job_ = std::make_shared<ScriptedJob>();
    auto gone = run_worker(WorkerSettings{WorkerSettings::Claude{"7d444840-9dc0-11d1-b245-5ffdce74fad2", "m", {}}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Validation error: That Claude account no longer exists.");
    EXPECT_TRUE(fake_.host_records().empty());
    job_ = std::make_shared<ScriptedJob>(route::AppToolRoute{"chat-1", "run-1", std::nullopt});
    // The same job as a Codex worker asks for the session's app-server, which this handle lacks.
    auto codex = run_worker(WorkerSettings{WorkerSettings::Codex{}});
    ASSERT_FALSE(codex);
    // The exact error belongs to the app-server lookup. What counts here is that the missing
    // folder was not the reason, so the Claude path was not taken.
    EXPECT_NE(codex.error(), claude::kNoProjectFolder);
    EXPECT_TRUE(fake_.host_records().empty());
    // The count is that of the job made for the Codex case, which failed before its worker
    // started.
    EXPECT_EQ(job_->started, 0);
    EXPECT_EQ(job_->finished, 0);
}

TEST_F(WorkerRuntime, AFinishThatFailsIsTheResult) {
    // The second argument is what the job's `finish` returns, here an error in place of the
    // summary.
    job_ = std::make_shared<ScriptedJob>(route::AppToolRoute{"chat-1", "run-1", "/work/project"},
                                         std::unexpected(std::string("the video has no scenes")));
    // A `success` result without `is_error` counts as a normal end. The worker itself succeeds
    // here, so the error can only come from `finish`.
    host_scenario(json::array({rule({{"method", "openWorker"}},
                                    json::array({answer(), result_message({{"subtype", "success"}})}))}));
    auto outcome = run_worker(claude_);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "the video has no scenes");
}

TEST_F(WorkerRuntime, AStopThatWinsStillStopsTheHost) {
    // The host never ends the worker and ignores the end of its input.
    host_scenario(json::array({rule({{"method", "openWorker"}}, json::array({answer()}))}), true);
    auto [stop, stopped] = platform::async::oneshot<std::string>();
    auto worker = tovalo::testing::start(platform::async::Runtime::global(),
                                         run(app_, claude_, job_, stops_on(std::move(stopped))));
    // The stop is sent only after the job has started, when the host is running and there is
    // something to stop.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return job_->started == 1; }));
    stop.send("The run that called the tool ended.");
    ASSERT_TRUE(worker.wait());
    auto outcome = worker.take();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "The run that called the tool ended.");
    // A stopped worker has no normal end, so `finish` is not called even though nothing went wrong
    // in the host.
    EXPECT_EQ(job_->finished, 0);
    // This host ignores the end of its input, so closing the input is not enough: the process must
    // be gone although the stop, not the worker, won the race.
    EXPECT_TRUE(hosts_gone());
}

// Gives a wait without a value a result, so that the test can start it, ask whether it is done and
// wait for it.
platform::async::Task<bool> ended(platform::async::Task<void> wait) {
    co_await std::move(wait);
    co_return true;
}

TEST(ParentRun, EndsOnceTheRunIsNoLongerActive) {
    // Time moves only when the test advances this clock, so the number and length of the waits can
    // be checked exactly.
    auto clock = std::make_shared<platform::async::ManualClock>();
    auto rt = tovalo::testing::make_runtime(clock);
    // No active run: at once, without a single wait.
    tovalo::testing::run(*rt, parent_run_ended("worker-parent-none", "run-x"));
    // No sleeper is left on the manual clock. Had the call begun to wait, it could not have
    // returned, since nothing advances the clock yet.
    EXPECT_EQ(rt->manual_sleepers(), 0u);
    // Makes a run active for this session. The guard stays in scope to the end of the test, so the
    // run is ended by the explicit `finish_chat_run` below.
    auto guard = chat::runs::registry::begin_chat_run_guard("worker-parent-1");
    ASSERT_TRUE(guard);
    // The run id is made by the registry, so it is read back from there: the watcher is given the
    // session and the run together.
    const std::string run_id = *chat::runs::registry::active_chat_run_id("worker-parent-1");
    auto watching = tovalo::testing::start(*rt, ended(parent_run_ended("worker-parent-1", run_id)));
    // While the run is active, every look is followed by another 250 ms wait.
    for (int look = 0; look < 3; ++look) {
        // Waits until the watcher has looked and gone to sleep. Advancing the clock before that
        // would be lost on it, and the test would stall.
        ASSERT_TRUE(tovalo::testing::eventually([&] { return rt->manual_sleepers() == 1; }));
        // Nothing is due within 249 ms and one wait is due within 250 ms, which pins the interval
        // to exactly 250 ms.
        EXPECT_EQ(rt->manual_sleepers_due_within(249ms), 0u);
        EXPECT_EQ(rt->manual_sleepers_due_within(250ms), 1u);
        clock->advance(250ms);
    }
    // After three rounds, 750 ms of manual time, the watcher is in its fourth wait and still not
    // done, as the run is active.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return rt->manual_sleepers() == 1; }));
    EXPECT_FALSE(watching.done());
    // Ending the run does not wake the watcher, which is asleep on the clock. It finds out at its
    // next look, so the clock has to move once more.
    chat::runs::registry::finish_chat_run("worker-parent-1", run_id);
    // The next look sees it ended.
    clock->advance(250ms);
    ASSERT_TRUE(watching.wait());
    // The watcher ended without starting another wait.
    EXPECT_EQ(rt->manual_sleepers(), 0u);
}

} // namespace
} // namespace tovalo::services::agent_tools::worker_core
