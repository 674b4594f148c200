// The follower's own loop against the scripted fake app-server: a stop seen
// before anything is prepared, preparation retried once a second, and what a
// lagging notification stream leaves it to do. To make the stream lag, the
// follower is held inside one of its emissions while the fake floods the
// broadcast with more notifications than it keeps; all waits of the follower
// are on the global runtime's manual clock, which the test moves.
#include "agents/codex/turns/watched_threads/fake_watch_fixture.hpp"
#include "agents/codex/turns/watched_threads/follower.hpp"
#include "chat/send/live/live_events/agent_threads.hpp"
#include "platform/log/log.hpp"
#include "support/hang_guard.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

namespace tovalo::testing::watched {
namespace {

using namespace std::chrono_literals;

// A recording handle that holds the emitting task inside the first emission
// whose payload holds a marker, until the test lets it go on.
class GatedAppHandle final : public RecordingAppHandle {
public:
    using RecordingAppHandle::RecordingAppHandle;

    void hold_at(std::string marker) {
        std::lock_guard lock(mutex_);
        marker_ = std::move(marker);
        held_ = false;
        released_ = false;
    }
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, tovalo::testing::kHangGuard, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

protected:
    Result<void> deliver_to_windows(std::string_view label, std::string_view event,
                                    std::string_view payload_json) override {
        {
            std::unique_lock lock(mutex_);
            if (marker_ && payload_json.find(*marker_) != std::string_view::npos) {
                marker_.reset();
                held_ = true;
                changed_.notify_all();
                // Bounded, so that a failed test cannot keep a worker forever.
                changed_.wait_for(lock, tovalo::testing::kHangGuard, [&] { return released_; });
            }
        }
        return RecordingAppHandle::deliver_to_windows(label, event, payload_json);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> marker_;
    bool held_ = false;
    bool released_ = false;
};

// More than the 4096 notifications the broadcast keeps for a slow receiver.
constexpr int kFlood = 4200;

class WatchedFollowerLoop : public WatchedFakeTest {
protected:
    void SetUp() override {
        WatchedFakeTest::SetUp();
        chat::send::live::live_events::agent_threads::reset_agent_threads_signals_for_tests();
        platform::log::capture_start();
    }
    void TearDown() override {
        if (gated) gated->release();
        (void)platform::log::capture_take();
        WatchedFakeTest::TearDown();
    }
    std::shared_ptr<platform::shell::AppHandle> make_app() override {
        gated = std::make_shared<GatedAppHandle>(dir_.path());
        recording = gated;
        return gated;
    }

    static json child(json params) {
        params["threadId"] = "child";
        return params;
    }
    static json delta(const std::string& turn, const std::string& text) {
        return child({{"turnId", turn}, {"itemId", "m-" + turn}, {"delta", text}});
    }
    // A finished agent tool call: its turn is announced to the windows at once.
    static json agent_call(const std::string& turn) {
        return child({{"turnId", turn},
                      {"item", {{"id", "call-" + turn}, {"type", "collabAgentToolCall"}, {"status", "completed"}}}});
    }
    static constexpr const char* kAgentThreadsSignal = "\"event\":\"agent-threads\"";
    static json completed(const std::string& turn) {
        return child({{"turn", {{"id", turn}, {"status", "completed"}}}});
    }
    // "drive/<name>": `before` (each [method, params]), kFlood deltas of another
    // thread, then `after`.
    static json flood_rule(const std::string& name, const std::vector<std::pair<std::string, json>>& before,
                           const std::vector<std::pair<std::string, json>>& after = {}) {
        json actions = json::array();
        for (const auto& [method, params] : before) actions.push_back({{"notify", method}, {"params", params}});
        actions.push_back({{"notify", "item/agentMessage/delta"},
                           {"params", {{"threadId", "root"}, {"turnId", "r1"}, {"itemId", "r"}, {"delta", "."}}},
                           {"times", kFlood}});
        for (const auto& [method, params] : after) actions.push_back({{"notify", method}, {"params", params}});
        actions.push_back({{"reply", json::object()}});
        return codex::app_server::testing_support::rule("drive/" + name, actions);
    }

    // The follower held at `marker` while the fake sends all of "drive/<name>";
    // then it reads on, finds the stream lagged and enters the gap wait.
    void lag_at(const std::string& marker, const std::string& name) {
        gated->hold_at(marker);
        auto client = leased_client();
        ASSERT_TRUE(client);
        auto driven = tovalo::testing::start(*caller_, client->request("drive/" + name, json::object()));
        ASSERT_TRUE(gated->wait_held());
        // Answered after the fake wrote every notification, all of them now published.
        ASSERT_TRUE(driven.wait());
        ASSERT_TRUE(driven.take());
        gated->release();
        ASSERT_TRUE(tovalo::testing::eventually([] {
            return platform::log::capture_peek().find("Watched Codex thread 'child' skipped ") != std::string::npos;
        }));
    }
    // The follower sleeps on its clock: the deadline it waits for is set.
    void wait_for_sleeper() {
        ASSERT_TRUE(tovalo::testing::eventually([] { return platform::async::Runtime::global().manual_sleepers() >= 1; }));
    }
    std::size_t followers_reading() {
        auto client = leased_client();
        return client ? client->shared().publishers.broadcasts.notifications.receiver_count() : 0;
    }
    int thread_reads() {
        int n = 0;
        for (const json& r : records()) {
            if (r["kind"] == "received" && r["message"].value("method", "") == "thread/read") ++n;
        }
        return n;
    }
    static std::size_t count_of(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    std::size_t terminal_events() {
        return run_events("completed").size() + run_events("failed").size() + run_events("aborted").size();
    }

    static platform::async::Task<bool> ended(platform::async::Task<void> task) {
        co_await std::move(task);
        co_return true;
    }
    tovalo::testing::Started<bool> follow(platform::async::WatchReceiver<bool> stop) {
        return tovalo::testing::start(platform::async::Runtime::global(),
                                      ended(codex::turns::watched_threads::follower::follow_watched_codex_thread(
                                          app, session, "child", std::nullopt, std::move(stop))));
    }

    std::shared_ptr<GatedAppHandle> gated;
};

TEST_F(WatchedFollowerLoop, AStopAlreadySignalledPreparesNothing) {
    watched_scenario(json::array(), family());
    struct Case {
        const char* name;
        bool initial;
        bool sent;
    } cases[] = {{"created stopped", true, false}, {"stopped after creation", false, true}};
    for (const auto& c : cases) {
        auto [sender, receiver] = platform::async::watch_channel<bool>(c.initial);
        if (c.sent) sender.send(true);
        auto running = follow(std::move(receiver));
        EXPECT_TRUE(running.wait()) << c.name;
    }
    EXPECT_TRUE(records().empty()) << "no app-server was leased";
    EXPECT_EQ(platform::log::capture_peek().find("Could not reauthorize"), std::string::npos);
}

TEST_F(WatchedFollowerLoop, AFailedPreparationWarnsOnceASecondUntilStopped) {
    watched_scenario(json::array(), family());
    mapping->link(std::nullopt);
    const std::string warning =
        "Could not reauthorize watched Codex thread 'child' for session 's-watched': Validation error: Session "
        "'s-watched' has no linked root for watched Codex thread 'child'";
    auto warnings = [&] { return count_of(platform::log::capture_peek(), warning); };
    auto [sender, receiver] = platform::async::watch_channel<bool>(false);
    auto running = follow(std::move(receiver));
    for (std::size_t seen = 1; seen <= 3; ++seen) {
        ASSERT_TRUE(tovalo::testing::eventually([&] { return warnings() >= seen; })) << platform::log::capture_peek();
        EXPECT_EQ(warnings(), seen);
        wait_for_sleeper();
        global_clock->advance(999ms);
        EXPECT_TRUE(tovalo::testing::still_asleep_within(platform::async::Runtime::global(), 1ms))
            << "retried before the second passed";
        EXPECT_EQ(warnings(), seen);
        global_clock->advance(1ms);
    }
    ASSERT_TRUE(tovalo::testing::eventually([&] { return warnings() >= 4; }));
    sender.send(true);
    ASSERT_TRUE(running.wait());
    global_clock->advance(5s);
    EXPECT_EQ(warnings(), 4u);
    EXPECT_EQ(terminal_events(), 0u);
}

TEST_F(WatchedFollowerLoop, ACompletionAfterALagIsAppliedAndTheFollowerSubscribesAgainASecondLater) {
    watched_scenario(json::array({flood_rule("flood", {{"item/completed", agent_call("u1")}},
                                             {{"turn/completed", completed("u1")}})}),
                     family());
    auto claim = acquire("child");
    ASSERT_TRUE(claim && *claim);
    lag_at(kAgentThreadsSignal, "flood");
    // Applied from what arrived after the lag, without any wait.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return run_events("completed").size() == 1; }));
    EXPECT_EQ(run_events("completed")[0].value("turnId", ""), "u1");
    EXPECT_EQ(threads->active_turn_id(session, "child"), std::nullopt);

    ASSERT_TRUE(tovalo::testing::eventually([&] { return followers_reading() == 0; }));
    const int reads = thread_reads();
    wait_for_sleeper();
    global_clock->advance(999ms);
    EXPECT_TRUE(tovalo::testing::still_asleep_within(platform::async::Runtime::global(), 1ms))
        << "subscribed again before the second passed";
    EXPECT_EQ(followers_reading(), 0u);
    global_clock->advance(1ms);
    ASSERT_TRUE(tovalo::testing::eventually([&] { return followers_reading() == 1; }));
    // The follower subscribes before it reads the thread: the fake may not have the read yet.
    EXPECT_TRUE(tovalo::testing::eventually([&] { return thread_reads() > reads; }))
        << "the new subscription checked the thread again";
    EXPECT_EQ(terminal_events(), 1u);
}

TEST_F(WatchedFollowerLoop, NothingTerminalWithinFiveSecondsOfALagAbandonsTheActiveTurn) {
    watched_scenario(json::array({flood_rule("flood", {{"item/completed", agent_call("u1")}})}),
                     family());
    auto claim = acquire("child");
    ASSERT_TRUE(claim && *claim);
    lag_at(kAgentThreadsSignal, "flood");
    EXPECT_EQ(threads->active_turn_id(session, "child"), "u1");
    wait_for_sleeper();
    global_clock->advance(4900ms);
    EXPECT_EQ(threads->active_turn_id(session, "child"), "u1");
    global_clock->advance(100ms);
    ASSERT_TRUE(tovalo::testing::eventually([&] { return !threads->active_turn_id(session, "child"); }));
    EXPECT_EQ(terminal_events(), 0u);
    // Abandoned, not settled: the same turn may begin again.
    EXPECT_TRUE(threads->begin_turn(session, "child", "u1"));
    EXPECT_TRUE(threads->abandon_turn(session, "child", "u1"));
}

TEST_F(WatchedFollowerLoop, APendingFailureEndsTheGapAtItsOwnEarlierDeadline) {
    const json error = child({{"turnId", "u1"}, {"willRetry", false},
                              {"error", {{"message", "model overloaded"}, {"codexErrorInfo", "serverOverloaded"}}}});
    watched_scenario(json::array({drive("error", {{"error", error}}),
                                  flood_rule("flood", {{"item/completed", agent_call("u1")}})}),
                     family());
    auto claim = acquire("child");
    ASSERT_TRUE(claim && *claim);
    send_drive("error");
    ASSERT_TRUE(tovalo::testing::eventually([&] { return threads->active_turn_id(session, "child") == "u1"; }));
    wait_for_sleeper();
    // Two of the failure's five seconds are left when the stream lags.
    global_clock->advance(3s);
    lag_at(kAgentThreadsSignal, "flood");
    // The gap sleeps until the failure's deadline, two seconds off, not for
    // its own five: moved before it sleeps, the clock would pass unseen.
    ASSERT_TRUE(tovalo::testing::eventually(
        [] { return platform::async::Runtime::global().manual_sleepers_due_within(2s) >= 1; }));
    global_clock->advance(1900ms);
    EXPECT_TRUE(run_events("failed").empty());
    global_clock->advance(100ms);
    ASSERT_TRUE(tovalo::testing::eventually([&] { return run_events("failed").size() == 1; }));
    EXPECT_EQ(run_events("failed")[0].value("error", ""), "model overloaded");
    EXPECT_EQ(threads->active_turn_id(session, "child"), std::nullopt);
    EXPECT_EQ(terminal_events(), 1u);
}

TEST_F(WatchedFollowerLoop, AStopDuringTheGapEndsTheFollowerAtOnce) {
    // The follower is held while it announces the settled turn, so that the
    // pair has no active turn when its last claim goes during the gap.
    watched_scenario(json::array({flood_rule(
                         "flood", {{"item/agentMessage/delta", delta("u0", "x")}, {"turn/completed", completed("u0")}})}),
                     family());
    auto claim = acquire("child");
    ASSERT_TRUE(claim && *claim);
    lag_at("\"event\":\"completed\"", "flood");
    const int reads = thread_reads();
    claim->reset();
    EXPECT_EQ(threads->claims_of(session, "child"), std::nullopt);
    // Ended without the clock moving: the gap's five seconds were not waited out.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return followers_reading() == 0; }));
    global_clock->advance(10s);
    EXPECT_EQ(followers_reading(), 0u) << "no new subscription after the stop";
    EXPECT_EQ(thread_reads(), reads);
    EXPECT_EQ(terminal_events(), 1u);
}

} // namespace
} // namespace tovalo::testing::watched
