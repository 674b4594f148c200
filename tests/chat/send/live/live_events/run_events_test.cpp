// The payloads of a run's life (started, runtime, completed, failed, aborted)
// and the per-session rate limit of the agent-threads signal.
#include "chat/runs/runtime_metadata.hpp"
#include "chat/send/live/live_events/agent_threads.hpp"
#include "chat/send/live/live_events/live_run_events.hpp"
#include "chat/send/live/live_events/start.hpp"

#include "chat/runs/live_stream_fixture.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::send::live::live_events {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovalo::testing::eventually;

// Runs the emitters against the live stream fixture and reads back what reached the shell. The
// agent-threads limiter keeps its state outside the fixture, so it is cleared before and after
// each test. Without that, a signal sent for s1 in one test could hold back the leading signal for
// s1 in the next.
class RunEventsTest : public tovalo::testing::LiveStreamTest {
protected:
    void SetUp() override {
        LiveStreamTest::SetUp();
        agent_threads::reset_agent_threads_signals_for_tests();
    }
    // Clears the limiter while the base fixture is still up, mirroring the order in SetUp.
    void TearDown() override {
        agent_threads::reset_agent_threads_signals_for_tests();
        LiveStreamTest::TearDown();
    }

    // Returns the parsed chat:stream payloads of one event kind, in the order they were emitted. A
    // payload without an event member compares as null and is skipped.
    std::vector<json> stream(std::string_view event) const {
        std::vector<json> out;
        for (const auto& emit : events("chat:stream")) {
            auto payload = json::parse(emit.payload_json);
            if (payload["event"] == event) out.push_back(std::move(payload));
        }
        return out;
    }
    // Keeps repeats and order, so the size is the number of signals sent and the list also shows
    // how sessions interleave.
    std::vector<std::string> signalled_sessions() const {
        std::vector<std::string> out;
        for (const auto& payload : stream("agent-threads")) out.push_back(payload["appSessionId"]);
        return out;
    }
};

// Compares whole objects, so an extra or dropped member fails as surely as a wrong value. Member
// order does not matter to the comparison.
TEST(RunLifecyclePayloads, AbsentMembersAreExplicitNulls) {
    using namespace live_run_events;
    // The builders take their ids in different orders: completed has thread, run, turn, operation,
    // while failed has thread, operation, run. A swapped pair of texts shows up only in the
    // compared object.
    EXPECT_EQ(completed_run_event_payload("s1", std::nullopt, "run-1", "turn-1", std::nullopt, 42),
              (json{{"event", "completed"}, {"appSessionId", "s1"}, {"threadId", nullptr}, {"runId", "run-1"},
                    {"turnId", "turn-1"}, {"operationId", nullptr}, {"timestamp", 42}}));
    // The time of -5 must come out as -5: the builder neither clamps nor replaces it.
    EXPECT_EQ(failed_run_event_payload("s1", "th-1", "op-1", "run-1", -5, "It broke.", std::nullopt),
              (json{{"event", "failed"}, {"appSessionId", "s1"}, {"threadId", "th-1"}, {"operationId", "op-1"},
                    {"runId", "run-1"}, {"timestamp", -5}, {"error", "It broke."}, {"agentErrorInfo", nullptr}}));
    EXPECT_EQ(failed_run_event_payload("s1", std::nullopt, std::nullopt, "run-1", 7, "x", "usageLimitExceeded")
                  .at("agentErrorInfo"),
              "usageLimitExceeded");
    // Texts are copied as given, blanks included.
    EXPECT_EQ(aborted_run_event_payload(" s1 ", std::nullopt, " op ", "run-1", 9),
              (json{{"event", "aborted"}, {"appSessionId", " s1 "}, {"threadId", nullptr}, {"operationId", " op "},
                    {"runId", "run-1"}, {"timestamp", 9}}));
}

TEST_F(RunEventsTest, StartedAndRuntimeGoToEveryWindowWithTheirMembers) {
    start::emit_send_started_event(*shell_, "s1", std::nullopt, "run-1", std::nullopt);
    // The contents do not matter here, since the payload is compared with the conversion of this
    // same value.
    contracts::ChatRuntime runtime;
    runs::emit_runtime_metadata(*shell_, "s1", "run-1", runtime, "th-1");
    runs::emit_runtime_metadata(*shell_, "s1", "run-1", runtime);

    auto started = stream("started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["threadId"], nullptr);
    EXPECT_EQ(started[0]["operationId"], nullptr);
    EXPECT_EQ(started[0]["runId"], "run-1");
    EXPECT_TRUE(started[0]["timestamp"].is_number_integer());
    // Three events were emitted by now, one started and two runtime, so a count of 1 also means
    // runtime adds no progress event.
    EXPECT_EQ(events("chat:progress").size(), 1u) << "a started run is summarised";

    auto runtimes = stream("runtime");
    ASSERT_EQ(runtimes.size(), 2u);
    EXPECT_EQ(runtimes[0]["threadId"], "th-1");
    EXPECT_EQ(runtimes[1]["threadId"], nullptr);
    for (const auto& payload : runtimes) {
        EXPECT_EQ(payload["runtime"], contracts::to_json_value(runtime));
        EXPECT_EQ(payload.size(), 6u) << payload.dump();
    }
}

// The first change goes out at 0 ms. The nine at 10 to 90 ms fold into one trailing signal, due at
// 1000 ms.
TEST_F(RunEventsTest, TenChangesWithinOneTenthOfASecondGiveALeadingAndATrailingSignal) {
    for (int i = 0; i < 10; ++i) {
        agent_threads::emit_agent_threads_changed(*shell_, "s1");
        clock_->advance(10ms);
    }
    EXPECT_EQ(signalled_sessions(), std::vector<std::string>{"s1"}) << "only the leading signal so far";
    // The loop left the clock at 100 ms, so this step ends at 999 ms, one short of the window's
    // end. The second argument matches the number of trailing signals pending.
    advance(900ms - 1ms, 1);
    EXPECT_EQ(signalled_sessions().size(), 1u) << "the trailing signal waits for the end of the second";
    clock_->advance(1ms);
    // The trailing signal is awaited, whereas a leading one can be read straight after the call.
    ASSERT_TRUE(eventually([&] { return signalled_sessions().size() == 2; }));

    auto signals = stream("agent-threads");
    EXPECT_EQ(signals[1]["threadId"], nullptr);
    EXPECT_EQ(signals[1].size(), 4u);
    EXPECT_TRUE(events("chat:progress").empty()) << "agent-threads is not a lifecycle event";
    // No change followed the trailing signal, so no timer may be left waiting that could send a
    // third.
    EXPECT_EQ(platform::async::Runtime::global().manual_sleepers(), 0u);
    EXPECT_EQ(signalled_sessions().size(), 2u);
}

// Signals are expected at 0, 1000 and 2000 ms. The change at 1500 ms must wait, although it is
// more than a second after the leading signal, because the window is counted from the trailing
// one.
TEST_F(RunEventsTest, TheTrailingSignalOpensTheNextWindow) {
    agent_threads::emit_agent_threads_changed(*shell_, "s1");
    agent_threads::emit_agent_threads_changed(*shell_, "s1");
    advance(1s, 1);
    ASSERT_TRUE(eventually([&] { return signalled_sessions().size() == 2; }));
    // Within the second the trailing signal opened: folded into a new trailing one.
    clock_->advance(500ms);
    agent_threads::emit_agent_threads_changed(*shell_, "s1");
    // Read without waiting on purpose: a leading signal would already be visible here.
    EXPECT_EQ(signalled_sessions().size(), 2u);
    advance(500ms, 1);
    ASSERT_TRUE(eventually([&] { return signalled_sessions().size() == 3; }));
}

// With no second change inside the window there is nothing to trail. At 1500 ms the window has run
// out, so the next change leads again.
TEST_F(RunEventsTest, ALoneSignalLetsTheNextChangeAfterASecondGoAtOnce) {
    agent_threads::emit_agent_threads_changed(*shell_, "s1");
    clock_->advance(1500ms);
    agent_threads::emit_agent_threads_changed(*shell_, "s1");
    EXPECT_EQ(signalled_sessions().size(), 2u);
    EXPECT_EQ(platform::async::Runtime::global().manual_sleepers(), 0u) << "no trailing signal";
}

// Each session gets its own leading signal, and its later changes fold into one trailing signal,
// even the two for s2. That makes four signals from five changes.
TEST_F(RunEventsTest, SessionsAreLimitedIndependently) {
    agent_threads::emit_agent_threads_changed(*shell_, "s1");
    agent_threads::emit_agent_threads_changed(*shell_, "s2");
    agent_threads::emit_agent_threads_changed(*shell_, "s1");
    agent_threads::emit_agent_threads_changed(*shell_, "s2");
    agent_threads::emit_agent_threads_changed(*shell_, "s2");
    EXPECT_EQ(signalled_sessions(), (std::vector<std::string>{"s1", "s2"}));
    advance(1s, 2);
    ASSERT_TRUE(eventually([&] { return signalled_sessions().size() == 4; }));
    auto sessions = signalled_sessions();
    // Both trailing signals fall due at the same instant, so their order is not fixed. The first
    // two entries stay unsorted because leading signals follow the order of the calls.
    std::sort(sessions.begin() + 2, sessions.end());
    EXPECT_EQ(sessions, (std::vector<std::string>{"s1", "s2", "s1", "s2"}));
}

} // namespace
} // namespace tovalo::chat::send::live::live_events
