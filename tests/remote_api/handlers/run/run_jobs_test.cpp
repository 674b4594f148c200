// The active runs as a phone lists, reads and stops them: the real run
// registry and the real cancellation, with only the agent's side of the
// cancellation scripted.
#include "agents/dispatch/cancel/cancel_run.hpp"
#include "chat/runs/cancellation/abort.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "run_fixture.hpp"
#include "support/async_runtime.hpp"

#include <thread>

#include <atomic>

namespace tovalo::remote_api::handlers::run::testing {
namespace {

namespace registry = chat::runs::registry;
namespace cancellation = chat::runs::cancellation;

// The agent side of a cancellation: answers `stopped`, or waits for `release`.
class ScriptedRunCanceller final : public agents::dispatch::cancel::RunCanceller {
public:
    Task<agents::dispatch::cancel::CancelRunOutcome> cancel_run(std::shared_ptr<platform::shell::AppHandle>,
                                                                std::string session, std::string run) override {
        {
            // The lock lives in its own block so that it is gone before the wait: a coroutine may
            // resume on another thread, and a mutex must be unlocked by the thread that locked it.
            std::lock_guard lock(mutex);
            // Recorded before the wait, so a test can see that the agent was asked while the
            // cancellation is still held.
            asked.push_back(session + "/" + run);
        }
        while (hold.load()) co_await platform::async::sleep(5ms);
        co_return stopped;
    }
    std::mutex mutex;
    std::vector<std::string> asked;
    // Atomic because a test clears it from another thread while cancel_run polls it every 5 ms.
    std::atomic<bool> hold{false};
    // Three outcomes: true is a stopped run, false a run that was not stopped, and an error
    // carries the agent's own message.
    agents::dispatch::cancel::CancelRunOutcome stopped = true;
};

// Answers a cancellation as still settling, as the bounded wait does when it runs out.
class SettlingCanceller final : public cancellation::ChatRunCanceller {
public:
    Task<cancellation::AbortResult> abort_chat_run_target_status(std::shared_ptr<platform::shell::AppHandle>,
                                                                 cancellation::ChatRunTarget) override {
        // The status is what the handler turns into its request to retry.
        co_return cancellation::AbortStatus::Unknown;
    }
};

class RunJobsTest : public RunNamespaceTest {
protected:
    void SetUp() override {
        RunNamespaceTest::SetUp();
        // Only this lowest step is scripted; the cancellation above it runs as in the program and
        // ends up calling this object.
        app_->manage<agents::dispatch::cancel::RunCanceller>(canceller_);
    }
    void TearDown() override {
        // The registry is reached through free functions, not through the app handle, so runs left
        // active would outlive the fixture and could show up in later tests.
        for (const auto& [session, run] : started_) registry::finish_chat_run(session, run);
        RunNamespaceTest::TearDown();
    }
    // An active run of `session` named `run`, last active `offset` seconds
    // after the test's start (the registry only ever raises the time; runs
    // quiet for long are reclaimed as stale).
    std::string start(const std::string& session, const std::string& run, std::int64_t offset) {
        // The tag keeps ids of different tests apart, while the leading name still decides the
        // order by id: "a-..." comes before "c-...".
        const std::string id = run + "-" + tag_;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(registry::restore_chat_run(session, id));
        // Seconds become milliseconds: an offset of 10 makes the run last active at base_ms_ +
        // 10,000.
        registry::touch_chat_run(session, id, base_ms_ + offset * 1000);
        started_.emplace_back(session, id);
        return id;
    }
    static std::vector<std::string> ids(const json& answer) {
        std::vector<std::string> out;
        // Keeps the order of the answer, so comparing the result checks the sorting as well as the
        // selection.
        for (const auto& run : answer["runs"]) out.push_back(run["runId"]);
        return out;
    }

    std::shared_ptr<ScriptedRunCanceller> canceller_ = std::make_shared<ScriptedRunCanceller>();
    std::string tag_ = utils::ids::new_v4_uuid();
    // Read once per test, so the distance between two runs depends on their offsets alone and not
    // on how fast the test runs.
    std::int64_t base_ms_ = registry::chat_run_clock_ms();
    std::vector<std::pair<std::string, std::string>> started_;
};

TEST_F(RunJobsTest, ListScopesFiltersSortsAndPages) {
    // This derived id gets no row in the sessions table; its run is still found through the base
    // session in front of "::".
    const std::string derived = s1_ + "::skills-agent";
    const std::string lookalike = s1_ + "x";
    // The lookalike does get a row, so it belongs to the project and only the session scope may
    // leave it out.
    add_session(lookalike, project_);
    const auto a = start(s1_, "a", 10);
    const auto b = start(derived, "b", 30);
    const auto c = start(s2_, "c", 10);  // same time as "a": by run id
    const auto d = start(lookalike, "d", 20);
    // The newest run of all, but in the other project: if the scope leaked, it would come first in
    // the project's list.
    start(elsewhere_, "e", 40);

    EXPECT_EQ(ids(ask("run.list", {{"sessionId", s1_}})), (std::vector<std::string>{b, a}))
        << "the session and its derived sessions, not a session whose id merely begins alike";
    // Newest first: b at 30, d at 20, then a and c, both at 10, by id. The padded directory is
    // trimmed and the blank session id counts as not given.
    EXPECT_EQ(ids(ask("run.list", {{"projectDirectory", " " + dir() + " "}, {"sessionId", "   "}})),
              (std::vector<std::string>{b, d, a, c}));
    // With both given, the session narrows the result: d and c belong to the project but are left
    // out.
    EXPECT_EQ(ids(ask("run.list", {{"sessionId", s1_}, {"projectDirectory", dir()}})), (std::vector<std::string>{b, a}));

    struct Case {
        json params;
        json expected;
    };
    // Shows the defaults as well: without paging parameters the answer is page 0 with a page size
    // of 50.
    const json none = {{"runs", json::array()}, {"totalCount", 0}, {"page", 0}, {"pageSize", 50}, {"hasMore", false}};
    const std::vector<Case> cases = {
        {json::object(), refusal(-32602, "sessionId or projectDirectory is required")},
        {{{"sessionId", " "}, {"projectDirectory", "  "}}, refusal(-32602, "sessionId or projectDirectory is required")},
        // A filter that excludes active runs answers before the scope is looked at.
        {{{"statusFilter", {"done", "Running"}}}, none},
        {{{"statusFilter", json::array()}}, none},
        {{{"taskTypeFilter", {" chat"}}}, none},
        {{{"sessionId", s1_}, {"projectDirectory", other_project_.string()}},
         refusal(-32602, "Session '" + s1_ + "' does not belong to projectDirectory '" + other_project_.string() + "'")},
        {{{"sessionId", "ghost"}, {"projectDirectory", dir()}}, refusal(-32602, "Unknown appSessionId/sessionId: ghost")},
        {{{"sessionId", s1_}, {"page", 1.5}}, refusal(-32602, "")},
    };
    for (const auto& c : cases) {
        auto got = ask("run.list", c.params);
        // An empty expected message marks a case where only the code and the start of the message
        // are compared; the detail after the prefix is left open.
        if (c.expected.contains("message") && c.expected["message"] == "") {
            EXPECT_EQ(got["code"], -32602) << c.params.dump();
            EXPECT_TRUE(got["message"].get<std::string>().starts_with("Invalid run.list params: ")) << got.dump();
        } else {
            EXPECT_EQ(got, c.expected) << c.params.dump();
        }
    }

    // One matching entry is enough, so "build" does no harm next to "chat". A status is trimmed
    // before it is compared, but " chat" above matched nothing: task types have to be exact.
    auto admitted = ask("run.list", {{"sessionId", s1_}, {"statusFilter", {" running "}}, {"taskTypeFilter", {"chat", "build"}}});
    EXPECT_EQ(ids(admitted), (std::vector<std::string>{b, a}));
    // Out of range values are clamped, not refused: page -3 becomes 0 and page size 0 becomes 1,
    // which shows b alone and leaves one more of the two.
    EXPECT_EQ(ask("run.list", {{"sessionId", s1_}, {"page", -3}, {"pageSize", 0}}),
              json({{"runs", {admitted["runs"][0]}}, {"totalCount", 2}, {"page", 0}, {"pageSize", 1}, {"hasMore", true}}));
    // Page 1 of size 3 skips b, d and a, so of the four runs only c remains and nothing follows
    // it.
    auto second = ask("run.list", {{"projectDirectory", dir()}, {"page", 1}, {"pageSize", 3}});
    EXPECT_EQ(ids(second), (std::vector<std::string>{c}));
    EXPECT_EQ(second["hasMore"], false);
    EXPECT_EQ(second["totalCount"], 4);
    // The upper clamp: 1000 is cut to 100.
    EXPECT_EQ(ask("run.list", {{"sessionId", s1_}, {"pageSize", 1000}})["pageSize"], 100);
    // The largest page times 100 does not fit in 64 bits. The answer has to be an empty last page,
    // not whatever a wrapped offset would point at.
    auto overflow = ask("run.list", {{"sessionId", s1_}, {"page", std::numeric_limits<std::int64_t>::max()}, {"pageSize", 100}});
    EXPECT_EQ(overflow["runs"], json::array());
    EXPECT_EQ(overflow["hasMore"], false);

    // Summaries (17 members) and, with the content flag, jobs (24), keys in order.
    const auto summary = admitted["runs"][1];
    EXPECT_EQ(summary.size(), 17u);
    EXPECT_EQ(summary["sessionId"], s1_);
    EXPECT_EQ(summary["updatedAt"], base_ms_ + 10'000);
    EXPECT_EQ(summary["taskType"], "chat");
    EXPECT_EQ(summary["status"], "running");
    EXPECT_EQ(summary["isFinalized"], false);
    EXPECT_EQ(summary["startTime"], summary["createdAt"]);
    const auto job = ask("run.list", {{"sessionId", s1_}, {"includeContent", true}})["runs"][1];
    EXPECT_EQ(job.size(), 24u);
    EXPECT_EQ(job["prompt"], "Chat run");
    EXPECT_TRUE(job["errorDetails"].is_null());
    // Taken from the dumped text, since comparing parsed values would not show the order in which
    // the members are written.
    const auto text = call("run.list", {{"sessionId", s1_}}).result->dump();
    EXPECT_TRUE(text.starts_with("{\"hasMore\":false,\"page\":0,\"pageSize\":50,\"runs\":[{\"actualCost\":null,"))
        << text;
}

TEST_F(RunJobsTest, GetReadsOneRunAsAJob) {
    const auto a = start(s1_, "a", 10);
    // The id is trimmed for the lookup, while the refusal for an unknown run below quotes it as it
    // was sent, spaces included.
    auto got = ask("run.get", {{"runId", "  " + a + " "}});
    EXPECT_EQ(got["metrics"], nullptr);
    EXPECT_EQ(got["run"]["runId"], a);
    EXPECT_EQ(got["run"].size(), 24u);
    EXPECT_EQ(ask("run.get", {{"runId", "  "}}), refusal(-32602, "Missing param: runId"));
    EXPECT_EQ(ask("run.get", {{"runId", " missing "}}), refusal(-32002, "Run ' missing ' was not found"));
    EXPECT_EQ(ask("run.get", {{"runId", a}, {"other", 1}})["code"], -32602) << "unknown keys are refused";
}

TEST_F(RunJobsTest, CancelAndDeleteStopTheRunThroughTheCancellation) {
    const auto a = start(s1_, "a", 10);
    // Read from the registry's clock before the request, as a lower bound for the time in the
    // answer.
    const auto before = registry::chat_run_clock_ms();
    // Parameters may also come by position, here the run id and then the reason. A null reason
    // counts as none, but leaving its place out is refused, as the one-element array below shows.
    auto cancelled = ask("run.cancel", json::array({a, nullptr}));
    EXPECT_EQ(cancelled["success"], true);
    EXPECT_EQ(cancelled["message"], "Run cancelled");
    EXPECT_GE(cancelled["cancelledAt"].get<std::int64_t>(), before);
    {
        // The canceller writes this list under its mutex, possibly on another thread, so the test
        // reads it under the same one.
        std::lock_guard lock(canceller_->mutex);
        EXPECT_EQ(canceller_->asked, (std::vector<std::string>{s1_ + "/" + a}));
    }
    // A blank reason is dropped and any other is trimmed before it is added to the message. The
    // repeated cancellation of the same run still succeeds.
    EXPECT_EQ(ask("run.cancel", {{"runId", a}, {"reason", "   "}})["message"], "Run cancelled");
    EXPECT_EQ(ask("run.cancel", {{"runId", a}, {"reason", "  too slow "}})["message"], "Run cancelled: too slow");
    EXPECT_EQ(ask("run.cancel", json::array({a}))["code"], -32602) << "shorter than the record";
    EXPECT_EQ(ask("run.cancel", {{"runId", "nobody-" + tag_}}), refusal(-32002, "Run 'nobody-" + tag_ + "' was not found"));

    const auto b = start(s2_, "b", 10);
    canceller_->stopped = false;
    // A run the agent did not stop is an ordinary answer with deleted false, not a refusal; an
    // error from the agent, as next, is a refusal with its text unchanged.
    EXPECT_EQ(ask("run.delete", {{"runId", b}}), json({{"deleted", false}, {"runId", b}}));
    canceller_->stopped = std::unexpected(std::string("the agent refused"));
    // A fresh run for each outcome, so no result of an earlier cancellation can answer for this
    // one.
    const auto c = start(s2_ + "::child", "c", 10);
    EXPECT_EQ(ask("run.delete", {{"runId", c}}), refusal(-32603, "the agent refused"));
}

TEST_F(RunJobsTest, ARegisteredCancellationIsFoundByRunIdWhenTheRunIsNotActive) {
    // A cancellation under way for a run the registry no longer lists.
    canceller_->hold = true;
    // Never passed to start(), so the registry does not know this run and only the cancellation
    // begun below can lead to it.
    const std::string run = "gone-" + tag_;
    // Begins the cancellation directly, without a request. With `hold` set, it stays unsettled
    // until the test lets it go.
    auto receiver = cancellation::chat_run_cancellation_receiver(app_, {s1_, run});
    // Waits until the agent has been asked; from then on the cancellation is known to be under way
    // and held.
    ASSERT_TRUE(tovalo::testing::eventually(
        [&] {
            std::lock_guard lock(canceller_->mutex);
            return !canceller_->asked.empty();
        },
        5s));
    EXPECT_EQ(ask("run.delete", {{"runId", run}}), refusal(-32002, "Run '" + run + "' was not found"))
        << "deletion asks only the active runs";
    // The baseline has to be read before the request is sent, or the request's own wait would
    // already be counted in it.
    const auto parked_before = tovalo::testing::parked_on_watches_now();
    // Needs its own thread: ask() blocks this one until the answer comes, and the answer comes
    // only after `hold` is cleared. Clearing it sooner could settle the cancellation before the
    // request had joined it.
    std::jthread release([&] {
        // Released once the request waits for the settlement under way.
        EXPECT_TRUE(tovalo::testing::parked_on_watches(parked_before));
        // Reached even if the expectation above fails, since EXPECT does not return; otherwise the
        // request would wait on a cancellation that never settles.
        canceller_->hold = false;
    });
    auto cancelled = ask("run.cancel", {{"runId", run}});
    release.join();
    EXPECT_EQ(cancelled["success"], true) << cancelled.dump();
    std::lock_guard lock(canceller_->mutex);
    // A single entry proves that neither the delete nor the cancel request asked the agent a
    // second time.
    EXPECT_EQ(canceller_->asked, (std::vector<std::string>{s1_ + "/" + run})) << "the request joined the settlement";
}

TEST_F(RunJobsTest, ACancellationStillSettlingAsksForARetry) {
    const auto a = start(s1_, "a", 10);
    // Replaces the whole cancellation and not just its agent side, so canceller_ has no part here
    // and the handler gets the unsettled status at once.
    app_->manage<cancellation::ChatRunCanceller>(std::make_shared<SettlingCanceller>());
    EXPECT_EQ(ask("run.cancel", {{"runId", a}}),
              refusal(-32603, "Cancellation for run '" + a + "' is still settling. Retry to check its result."));
}

} // namespace
} // namespace tovalo::remote_api::handlers::run::testing
