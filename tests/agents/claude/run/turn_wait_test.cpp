// The wait of a running Claude turn's loop over its nine sources, on plain
// channels and a clock the test moves: which source each pass wakes for,
// which are left out, that a value losing the race stays for a later pass,
// that no source is preferred, and the host events received into the backlog
// while the turn waits for its own host.
#include "agents/claude/run/turn/wait.hpp"

#include "platform/async/runtime.hpp"
#include "platform/async/spawned_tasks.hpp"
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

namespace tovalo::agents::claude::run::turn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using End = app_tools::AppToolCalls::End;
using subagents::lead_messages::LeadRead;

const char* branch_name(const Wake& wake) {
    static constexpr std::array<const char*, 10> kNames{"tool", "abort", "tick", "check due", "check ended",
                                                        "steer", "lead read", "grace", "host", "publish"};
    return kNames[wake.index()];
}

class TurnWait : public ::testing::Test {
public:
    // Every task of the runtime ends before the runtime goes: a case that
    // stopped part-way leaves passes and streams waiting on the queues, which
    // would wake them on a freed runtime when they go. A pass ends on the
    // abort's end, a stream on the closed host queue, a request once its
    // reply's sender is gone. A task that still does not end keeps the
    // runtime: the case fails, and the rest of the suite runs on.
    void TearDown() override {
        { auto gone = std::move(abort.first); }
        host.second.close();
        const bool ended = tovalo::testing::eventually(
            [&] { return platform::async::spawned_tasks_running_for_tests(*rt) == 0; });
        EXPECT_TRUE(ended) << platform::async::spawned_tasks_running_for_tests(*rt) << " tasks still run";
        if (ended) rt.reset();
        else (void)rt.release();
    }
    // Sources that are all quiet: the tick two seconds ahead, no check, no grace.
    WaitSources quiet() {
        WaitSources s;
        s.abort = &abort.second;
        s.next_tick = clock->monotonic_now() + 2s;
        s.steers = &steers.second;
        s.lead_reads = &lead_reads.second;
        s.events = &events;
        return s;
    }
    tovalo::testing::Started<Wake> start(WaitSources s) { return tovalo::testing::start(*rt, next_wake(s)); }
    // A pass that does not complete fails the case (GoogleTest reports the
    // exception) rather than reading a wake that is not there.
    Wake pass(WaitSources s) {
        auto started = start(s);
        if (!started.wait()) throw std::runtime_error("the pass did not complete");
        return started.take();
    }
    // True when the pass waits, asleep on a timer due within `rest`: a pass
    // that woke on anything else would have ended instead of sleeping.
    bool still_waiting(const tovalo::testing::Started<Wake>& started, platform::async::Duration rest) const {
        const bool asleep = tovalo::testing::eventually(
            [&] { return started.done() || tovalo::testing::still_asleep_within(*rt, rest); });
        return asleep && !started.done();
    }
    static End end_of(std::uint64_t serial) {
        return End{serial, "request-" + std::to_string(serial), std::make_shared<std::atomic<bool>>(false), {},
                   std::make_shared<std::optional<Result<std::string>>>()};
    }
    static Steer progress(const std::string& id) { return Steer{Progress{id, json{{"phase", "drafting"}}}}; }

    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt = tovalo::testing::make_runtime(clock);
    std::pair<platform::async::Sender<End>, platform::async::Receiver<End>> tool_ends =
        platform::async::channel<End>(8);
    std::pair<platform::async::Sender<bool>, platform::async::Receiver<bool>> abort =
        platform::async::channel<bool>(1);
    std::pair<platform::async::Sender<history::Reconciled>, platform::async::Receiver<history::Reconciled>> check =
        platform::async::channel<history::Reconciled>(1);
    std::pair<platform::async::Sender<Steer>, platform::async::Receiver<Steer>> steers =
        platform::async::channel<Steer>(16);
    std::pair<platform::async::Sender<LeadRead>, platform::async::Receiver<LeadRead>> lead_reads =
        platform::async::channel<LeadRead>(8);
    std::pair<platform::async::Sender<json>, platform::async::Receiver<json>> host =
        platform::async::channel<json>(256);
    HostEventQueue events{host.second, kHostEventBacklog, rt.get()};
};

TEST_F(TurnWait, EachSourceWakesThePassWithWhatItHolds) {
    struct Case {
        const char* name;
        std::function<void(TurnWait&, WaitSources&)> arrange;
        const char* woken;
        std::function<void(Wake&)> check = nullptr;
    };
    const Case cases[] = {
        {"a host event", [](TurnWait& t, WaitSources&) { ASSERT_TRUE(t.host.first.try_send(json{{"event", "x"}})); },
         "host", [](Wake& w) { EXPECT_EQ(std::get<HostEvent>(w).event, (json{{"event", "x"}})); }},
        {"a due tick", [](TurnWait& t, WaitSources& s) { s.next_tick = t.clock->monotonic_now(); }, "tick"},
        {"the abort signal", [](TurnWait& t, WaitSources&) { ASSERT_TRUE(t.abort.first.try_send(true)); }, "abort"},
        {"a desktop tool call's end while a call runs",
         [](TurnWait& t, WaitSources& s) {
             ASSERT_TRUE(t.tool_ends.first.try_send(end_of(7)));
             s.tool_ends = &t.tool_ends.second;
         },
         "tool", [](Wake& w) { EXPECT_EQ(std::get<ToolCallEnded>(w).end.serial, 7u); }},
        {"a transcript check that is due",
         [](TurnWait& t, WaitSources& s) { s.check_due = t.clock->monotonic_now(); }, "check due"},
        {"the end of the running transcript check",
         [](TurnWait& t, WaitSources& s) {
             ASSERT_TRUE(t.check.first.try_send(history::Reconciled{std::nullopt}));
             s.check = &t.check.second;
             // A running check is waited for, not the next one's time.
             s.check_due = t.clock->monotonic_now();
         },
         "check ended",
         [](Wake& w) {
             auto& ended = std::get<CheckEnded>(w);
             ASSERT_TRUE(ended.outcome);
             EXPECT_EQ(*ended.outcome, history::Reconciled{std::nullopt});
         }},
        {"a steering request", [](TurnWait& t, WaitSources&) { ASSERT_TRUE(t.steers.first.try_send(progress("call-1"))); },
         "steer", [](Wake& w) { EXPECT_EQ(std::get<Progress>(std::get<SteerArrived>(w).steer).tool_call_id, "call-1"); }},
        {"a lead-message read",
         [](TurnWait& t, WaitSources&) { ASSERT_TRUE(t.lead_reads.first.try_send(LeadRead{"agent-1", json::object()})); },
         "lead read", [](Wake& w) { EXPECT_EQ(std::get<LeadReadArrived>(w).read.agent_id, "agent-1"); }},
        {"a grace that has run out",
         [](TurnWait& t, WaitSources& s) { s.grace_deadline = t.clock->monotonic_now(); }, "grace"},
        {"held-back live rows that are due",
         [](TurnWait& t, WaitSources& s) { s.publish_due = t.clock->monotonic_now(); }, "publish"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = quiet();
        c.arrange(*this, s);
        auto woken = pass(s);
        EXPECT_STREQ(branch_name(woken), c.woken);
        if (c.check) c.check(woken);
    }
}

TEST_F(TurnWait, TheEndsOfSourcesThatCompleteWithWhatTheyYield) {
    {
        // A check whose task went without an answer.
        { auto gone = std::move(check.first); }
        auto s = quiet();
        s.check = &check.second;
        auto woken = pass(s);
        ASSERT_TRUE(std::holds_alternative<CheckEnded>(woken)) << branch_name(woken);
        EXPECT_EQ(std::get<CheckEnded>(woken).outcome, std::nullopt);
    }
    {
        // The end of the host's events completes the pass: the stream ended.
        { auto gone = std::move(host.first); }
        auto woken = pass(quiet());
        ASSERT_TRUE(std::holds_alternative<HostEvent>(woken)) << branch_name(woken);
        EXPECT_EQ(std::get<HostEvent>(woken).event, std::nullopt);
    }
}

TEST_F(TurnWait, TheAbortSendersEndCountsAsAnAbort) {
    { auto gone = std::move(abort.first); }
    auto woken = pass(quiet());
    EXPECT_TRUE(std::holds_alternative<AbortChanged>(woken)) << branch_name(woken);
}

TEST_F(TurnWait, LeftOutSourcesKeepTheirValuesAndClosedQueuesDoNotComplete) {
    // No call runs: the end waits in its queue, the host event wins.
    ASSERT_TRUE(tool_ends.first.try_send(end_of(1)));
    ASSERT_TRUE(host.first.try_send(json{{"event", "a"}}));
    auto woken = pass(quiet());
    EXPECT_TRUE(std::holds_alternative<HostEvent>(woken)) << branch_name(woken);
    auto left = tool_ends.second.try_recv();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->serial, 1u);

    // Closed steering and lead-read queues leave their branches out: the
    // pass waits on for the tick.
    steers.second.close();
    lead_reads.second.close();
    auto s = quiet();
    auto started = start(s);
    EXPECT_TRUE(still_waiting(started, 2s));
    tovalo::testing::advance_when_asleep(*rt, *clock, 1, 2s);
    ASSERT_TRUE(started.wait());
    EXPECT_TRUE(std::holds_alternative<Ticked>(started.take()));
}

TEST_F(TurnWait, TimersWakeThePassWhenTheClockReachesThem) {
    struct Case {
        const char* name;
        std::function<void(TurnWait&, WaitSources&)> arrange;
        platform::async::Duration early;  // not yet
        platform::async::Duration rest;   // then due
        const char* woken;
    };
    const Case cases[] = {
        {"the tick", [](TurnWait&, WaitSources&) {}, 1900ms, 100ms, "tick"},
        {"the grace before the tick",
         [](TurnWait& t, WaitSources& s) { s.grace_deadline = t.clock->monotonic_now() + 1s; }, 900ms, 100ms, "grace"},
        {"the next transcript check",
         [](TurnWait& t, WaitSources& s) { s.check_due = t.clock->monotonic_now() + 500ms; }, 400ms, 100ms,
         "check due"},
        {"held-back live rows",
         [](TurnWait& t, WaitSources& s) { s.publish_due = t.clock->monotonic_now() + 100ms; }, 90ms, 10ms, "publish"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = quiet();
        c.arrange(*this, s);
        auto started = start(s);
        tovalo::testing::advance_when_asleep(*rt, *clock, 1, c.early);
        EXPECT_TRUE(still_waiting(started, c.rest));
        tovalo::testing::advance_when_asleep(*rt, *clock, 1, c.rest);
        ASSERT_TRUE(started.wait());
        EXPECT_STREQ(branch_name(started.take()), c.woken);
    }
}

TEST_F(TurnWait, AValueThatLosesTheRaceStaysForTheNextPass) {
    // Interleavings of two ready sources: whichever wins, the other's value
    // is there in the next pass, and nothing is taken twice or lost.
    std::map<std::string, int> wins;
    int steers_sent = 0;
    int events_sent = 0;
    int steers_taken = 0;
    int events_taken = 0;
    for (int round = 0; round < 200; ++round) {
        if (steers.first.try_send(progress("s-" + std::to_string(steers_sent)))) ++steers_sent;
        if (host.first.try_send(json{{"n", events_sent}})) ++events_sent;
        auto woken = pass(quiet());
        ++wins[branch_name(woken)];
        if (auto* steer = std::get_if<SteerArrived>(&woken)) {
            EXPECT_EQ(std::get<Progress>(steer->steer).tool_call_id, "s-" + std::to_string(steers_taken));
            ++steers_taken;
        } else if (auto* event = std::get_if<HostEvent>(&woken)) {
            ASSERT_TRUE(event->event);
            EXPECT_EQ((*event->event)["n"], events_taken);
            ++events_taken;
        } else {
            ADD_FAILURE() << branch_name(woken);
        }
    }
    EXPECT_GT(wins["steer"], 0);
    EXPECT_GT(wins["host"], 0);
    // What is left waits in order.
    for (; auto left = steers.second.try_recv(); ++steers_taken) {
        EXPECT_EQ(std::get<Progress>(*left).tool_call_id, "s-" + std::to_string(steers_taken));
    }
    for (; auto left = host.second.try_recv(); ++events_taken) EXPECT_EQ((*left)["n"], events_taken);
    EXPECT_EQ(steers_taken, steers_sent);
    EXPECT_EQ(events_taken, events_sent);
}

TEST_F(TurnWait, NoSourceIsPreferred) {
    // All eight ready on every pass: each wins now and then.
    std::map<std::string, int> wins;
    std::uint64_t serial = 0;
    for (int round = 0; round < 400; ++round) {
        auto s = quiet();
        (void)tool_ends.first.try_send(end_of(++serial));
        s.tool_ends = &tool_ends.second;
        (void)abort.first.try_send(true);
        s.next_tick = clock->monotonic_now();
        (void)check.first.try_send(history::Reconciled{std::nullopt});
        s.check = &check.second;
        (void)steers.first.try_send(progress("s"));
        (void)lead_reads.first.try_send(LeadRead{"a", json::object()});
        s.grace_deadline = clock->monotonic_now();
        (void)host.first.try_send(json::object());
        ++wins[branch_name(pass(s))];
    }
    for (const char* name : {"tool", "abort", "tick", "check ended", "steer", "lead read", "grace", "host"}) {
        EXPECT_GT(wins[name], 0) << name;
    }
}

// The host's events while the turn waits for its own host's answer.
class HostEventBacklog : public TurnWait {
public:
    // Stands for the host's reader: sends `count` events (waiting while the
    // queue is full, as the reader does), then lets the answer go.
    static platform::async::Task<void> stream_then_answer(platform::async::Sender<json> events, int count,
                                                          platform::async::OneshotSender<Result<json>> answer) {
        for (int i = 0; i < count; ++i) {
            auto sent = co_await events.send(json{{"n", i}});
            if (!sent) co_return;
        }
        answer.send(json{{"ok", true}});
    }
    static platform::async::Task<Result<json>> answer_of(platform::async::OneshotReceiver<Result<json>> slot) {
        auto answer = co_await slot.receive();
        if (!answer) co_return Err(AppError::internal_error("no answer"));
        co_return std::move(*answer);
    }
    // Takes `count` events through the loop's source; each pass must wake for one.
    std::vector<int> take_in_order(HostEventQueue& queue, int count) {
        std::vector<int> order;
        auto s = quiet();
        s.events = &queue;
        for (int i = 0; i < count; ++i) {
            auto woken = pass(s);
            auto* event = std::get_if<HostEvent>(&woken);
            if (!event || !event->event) {
                ADD_FAILURE() << branch_name(woken);
                break;
            }
            order.push_back((*event->event)["n"].get<int>());
        }
        return order;
    }

    // A queue of the case's own, kept until the fixture has ended the tasks
    // that use it.
    std::optional<HostEventQueue> small_;
};

TEST_F(HostEventBacklog, AnAnswerBehindAFullQueueStillArrivesAndTheEventsFollowInOrder) {
    auto [reply, slot] = platform::async::oneshot<Result<json>>();
    platform::async::spawn(*rt, stream_then_answer(host.first, 300, std::move(reply)));
    auto answered = tovalo::testing::start(*rt, events.while_receiving(answer_of(std::move(slot))));
    ASSERT_TRUE(answered.wait());
    auto answer = answered.take();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (json{{"ok", true}}));
    EXPECT_GE(events.backlog(), 300u - 256u);
    std::vector<int> expected(300);
    for (int i = 0; i < 300; ++i) expected[i] = i;
    EXPECT_EQ(take_in_order(events, 300), expected);
    EXPECT_EQ(events.backlog(), 0u);
    EXPECT_FALSE(host.second.try_recv());
}

TEST_F(HostEventBacklog, TheBacklogIsBounded) {
    HostEventQueue& small = small_.emplace(host.second, 10, rt.get());
    auto [reply, slot] = platform::async::oneshot<Result<json>>();
    // The events keep coming; the answer is let go by the test.
    auto never = platform::async::oneshot<Result<json>>();
    const auto parked_before = tovalo::testing::parked_on_channels_now();
    platform::async::spawn(*rt, stream_then_answer(host.first, 400, std::move(never.first)));
    auto answered = tovalo::testing::start(*rt, small.while_receiving(answer_of(std::move(slot))));
    ASSERT_TRUE(tovalo::testing::eventually([&] { return small.backlog() == 10; }));
    // The events wait in the full channel, the loop for the answer alone and
    // the request for its reply: parked so, none can take a further event.
    ASSERT_TRUE(tovalo::testing::parked_on_channels(parked_before, 3));
    EXPECT_EQ(small.backlog(), 10u);
    EXPECT_FALSE(answered.done());
    reply.send(json{{"ok", true}});
    ASSERT_TRUE(answered.wait());
    EXPECT_TRUE(answered.take());
    // The backlog comes first, then the queue, in the order the host sent them.
    std::vector<int> expected(400);
    for (int i = 0; i < 400; ++i) expected[i] = i;
    EXPECT_EQ(take_in_order(small, 400), expected);
}

} // namespace
} // namespace tovalo::agents::claude::run::turn
