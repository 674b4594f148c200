#include "services/browser/command_queue/bridge.hpp"

#include "platform/async/clock.hpp"
#include "services/browser/bridge_env.hpp"
#include "services/browser/pending_task.hpp"
#include "support/async_runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace tovalo::services::browser::command_queue {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::PendingTask;

class BrowserBridgeTest : public testing::BridgeEnvTest {
protected:
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> rt = testing::make_runtime(clock);
    std::shared_ptr<BrowserBridge> bridge = BrowserBridge::create(clock);

    std::int64_t wall_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall_now().time_since_epoch()).count();
    }
    PendingTask<Result<json>> submit(std::string action, platform::async::Duration wait = 60s) {
        return {*rt, bridge->submit_command(std::move(action), json{{"n", 1}}, wait)};
    }
    PendingTask<std::optional<BrowserBridgeCommand>> poll(std::optional<std::string> client = std::nullopt) {
        return {*rt, bridge->next_command(std::move(client))};
    }
    json status() { return testing::run(*rt, bridge->status()); }
    bool complete(const std::string& id, json result) { return testing::run(*rt, bridge->complete_command(id, std::move(result))); }
    // Waits until `n` tasks sleep on the manual clock, so a wait has begun.
    void settle(std::size_t n) { ASSERT_TRUE(testing::eventually([&] { return rt->manual_sleepers() >= n; })); }
    void stop() { testing::run(*rt, bridge->shutdown()); }
    // The poll answers nothing 25 s after its wait began, and not before.
    void expect_idle_end(PendingTask<std::optional<BrowserBridgeCommand>>& p, std::size_t sleepers = 1) {
        settle(sleepers);
        clock->advance(24s);
        // An advance wakes the sleepers it reaches before it returns.
        EXPECT_TRUE(testing::still_asleep_within(*rt, 1s));
        EXPECT_FALSE(p.done());
        clock->advance(1s);
        auto result = p.get();
        ASSERT_TRUE(result);
        EXPECT_FALSE(*result);
    }
};

TEST_F(BrowserBridgeTest, QueuedCommandsGoToPollsInOrderAndResultsWakeTheirCallers) {
    auto first = submit("navigate");
    settle(1);
    auto second = submit("screenshot");
    settle(2);
    EXPECT_EQ(status()["pendingCommandCount"], 2);

    auto taken_first = poll("chrome-1").get();
    ASSERT_TRUE(taken_first && *taken_first);
    EXPECT_EQ((*taken_first)->action, "navigate");
    EXPECT_EQ((*taken_first)->created_at, wall_ms());
    EXPECT_EQ((*taken_first)->id.size(), 36u);
    const json wire = to_json(**taken_first);
    EXPECT_EQ(wire, (json{{"id", (*taken_first)->id}, {"action", "navigate"}, {"arguments", {{"n", 1}}},
                          {"created_at", wall_ms()}}));

    auto taken_second = poll().get();
    ASSERT_TRUE(taken_second && *taken_second);
    EXPECT_EQ((*taken_second)->action, "screenshot");
    EXPECT_NE((*taken_second)->id, (*taken_first)->id);

    const json s = status();
    EXPECT_EQ(s["pendingCommandCount"], 0);
    EXPECT_EQ(s["inFlightCommandCount"], 2) << "taken commands wait for their results";

    EXPECT_TRUE(complete((*taken_first)->id, json{{"ok", false}, {"error", "tab gone"}}));
    EXPECT_FALSE(complete((*taken_first)->id, json{{"ok", true}})) << "a second result is not accepted";
    EXPECT_FALSE(complete("unknown-id", json{}));
    auto first_result = first.get();
    ASSERT_TRUE(first_result && *first_result);
    EXPECT_EQ(**first_result, (json{{"ok", false}, {"error", "tab gone"}})) << "a reported failure is a result";
    EXPECT_FALSE(second.done());
    EXPECT_TRUE(complete((*taken_second)->id, nullptr));
    EXPECT_EQ(**second.get(), json(nullptr));
}

TEST_F(BrowserBridgeTest, AnIdlePollEndsAfter25SecondsAndRecordsWhenItLooked) {
    const auto looked_at = wall_ms();
    auto idle = poll("first-label");
    expect_idle_end(idle);
    json s = status();
    EXPECT_EQ(s["lastClientSeenAt"], looked_at);
    EXPECT_EQ(s["lastClientLabel"], "first-label");

    for (const std::optional<std::string>& keeps : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto p = poll(keeps);
        expect_idle_end(p);
    }
    EXPECT_EQ(status()["lastClientLabel"], "first-label");
    auto relabel = poll("second-label");
    expect_idle_end(relabel);
    EXPECT_EQ(status()["lastClientLabel"], "second-label");
}

// Every status reply carries the label: a poll's huge one must not push the
// replies past the host program's line limit.
TEST_F(BrowserBridgeTest, AHugeClientLabelIsKeptCut) {
    const std::string accented = [] {
        std::string text = "x";
        for (int i = 0; i < 600'000; ++i) text += "\u00e9";
        return text;
    }();
    auto huge = poll(accented);
    expect_idle_end(huge);
    const std::string label = status()["lastClientLabel"].get<std::string>();
    EXPECT_LE(label.size(), kMaxClientLabelBytes + 3);
    EXPECT_TRUE(label.ends_with("\u00e9\u2026")) << "cut on a character boundary";
    EXPECT_TRUE(accented.starts_with(label.substr(0, label.size() - 3)));
    EXPECT_LT(status().dump().size(), 64u * 1024);

    const std::string exact(kMaxClientLabelBytes, 'l');
    auto whole = poll(exact);
    expect_idle_end(whole);
    EXPECT_EQ(status()["lastClientLabel"], exact);
}

TEST_F(BrowserBridgeTest, TwoWaitingPollsShareOneCommandAndTheOtherWaitsAgain) {
    auto a = poll();
    auto b = poll();
    settle(2);
    clock->advance(10s);
    auto call = submit("click");
    auto first_done = testing::eventually([&] { return a.done() || b.done(); });
    ASSERT_TRUE(first_done);
    auto& winner = a.done() ? a : b;
    auto& other = a.done() ? b : a;
    auto taken = winner.get();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((*taken)->action, "click");
    // The other poll waits a fresh 25 seconds from the wake-up (and the call waits too): once it
    // waits again, nothing sleeps until the end of its first 25 seconds, 15 seconds from now.
    ASSERT_TRUE(testing::eventually(
        [&] { return rt->manual_sleepers() >= 2 && rt->manual_sleepers_due_within(15s) == 0; }));
    expect_idle_end(other, 2);
    EXPECT_TRUE(complete((*taken)->id, json{{"ok", true}}));
    EXPECT_TRUE(call.get());
}

TEST_F(BrowserBridgeTest, AnExpiredWaitForgetsTheCommandAndNamesWholeSeconds) {
    auto call = submit("tabs", 90500ms);
    settle(1);
    EXPECT_EQ(status()["pendingCommandCount"], 1);
    clock->advance(90500ms);
    auto result = call.get();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    const AppError& error = result->error();
    EXPECT_EQ(error.code(), "EXTERNAL_SERVICE_ERROR");
    const std::string& text = error.detail();
    EXPECT_TRUE(text.starts_with("Browser extension did not complete command '")) << text;
    EXPECT_NE(text.find("' within 90 seconds. Install the Tovalo Chrome extension, keep Chrome open, and try again. "
                        "Browser bridge diagnostics: The browser bridge host binary could not be resolved."),
              std::string::npos)
        << text;
    const std::string id = text.substr(std::string("Browser extension did not complete command '").size(), 36);

    const json s = status();
    EXPECT_EQ(s["pendingCommandCount"], 0);
    EXPECT_EQ(s["inFlightCommandCount"], 0);
    EXPECT_FALSE(complete(id, json{{"ok", true}})) << "a late result is not accepted";
    // An expired command never reaches the extension.
    auto never = poll();
    expect_idle_end(never);
}

TEST_F(BrowserBridgeTest, StoppingFailsWaitersWakesPollsAndRefusesLaterCalls) {
    auto one = submit("a");
    auto two = submit("b");
    settle(2);
    auto taken = poll().get();
    ASSERT_TRUE(taken && *taken);
    auto waiting_poll = poll();
    // Two callers wait; the poll finds one queued command left, so take it too,
    // then wait with an empty queue.
    auto second_taken = waiting_poll.get();
    ASSERT_TRUE(second_taken && *second_taken);
    auto idle = poll();
    settle(3);

    stop();
    for (auto* call : {&one, &two}) {
        auto result = call->get();
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().detail(), "Browser extension command channel closed.");
    }
    auto woke = idle.get();
    ASSERT_TRUE(woke) << "a stop wakes a waiting poll without any clock advance";
    EXPECT_FALSE(*woke);
    EXPECT_EQ(status()["pendingCommandCount"], 0);
    EXPECT_EQ(status()["inFlightCommandCount"], 0);
    EXPECT_FALSE(complete((*taken)->id, json{}));

    auto late = submit("c").get();
    ASSERT_TRUE(late);
    ASSERT_FALSE(*late);
    EXPECT_EQ(late->error().detail(), "Tovalo browser bridge was stopped.");
    auto after = poll().get();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
}

TEST_F(BrowserBridgeTest, StoppingEmptiesTheQueue) {
    auto call = submit("a");
    settle(1);
    stop();
    EXPECT_EQ(status()["pendingCommandCount"], 0);
    auto result = call.get();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
}

TEST_F(BrowserBridgeTest, StatusOfABridgeNoPollReached) {
    const json s = status();
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["lastClientSeenAt"], nullptr);
    EXPECT_EQ(s["lastClientLabel"], nullptr);
    EXPECT_EQ(s["nativeHostName"], "com.tovalo.browser_bridge");
    EXPECT_EQ(s["ipcEndpoint"], (bridge_dir() / "bridge.sock").string());
    EXPECT_TRUE(s["diagnostics"].is_object());
    EXPECT_EQ(s["diagnosticFindings"],
              (json{"The browser bridge host binary could not be resolved.",
                    "No Chrome extension client has connected to the desktop browser bridge in this app run."}));
    EXPECT_EQ(s["diagnosticSummary"],
              "The browser bridge host binary could not be resolved. No Chrome extension client has connected to the "
              "desktop browser bridge in this app run.");
    EXPECT_EQ(s.size(), 10u);
}

TEST_F(BrowserBridgeTest, ACommandIsQueuedOnlyWhenItsPollReplyFitsChromesLimit) {
    // The poll reply of a command whose text is empty: what the text adds to.
    const BrowserBridgeCommand sample{std::string(36, 'i'), "type", json{{"text", ""}}, wall_ms()};
    const std::size_t overhead = longest_poll_reply_bytes(sample);
    const auto with_text = [&](std::size_t bytes) {
        return PendingTask<Result<json>>{*rt, bridge->submit_command("type", json{{"text", std::string(bytes, 'x')}}, 60s)};
    };
    auto at_limit = with_text(kMaxCommandReplyBytes - overhead);
    settle(1);
    EXPECT_EQ(status()["pendingCommandCount"], 1);
    auto over = with_text(kMaxCommandReplyBytes - overhead + 1).get();
    ASSERT_TRUE(over);
    ASSERT_FALSE(*over);
    EXPECT_EQ(over->error().to_string(),
              fmt::format("External service error: Browser command 'type' is too large for Chrome native messaging: its "
                          "message would be {} bytes, and the limit is 1048575 bytes.",
                          kMaxCommandReplyBytes + 1));
    EXPECT_EQ(status()["pendingCommandCount"], 1);
    auto taken = poll().get();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ(longest_poll_reply_bytes(**taken), kMaxCommandReplyBytes);
    // Measured with the longest "requestId" a poll may carry: the router adds it.
    EXPECT_EQ(command_poll_reply(**taken).dump().size(),
              kMaxCommandReplyBytes - std::string_view(R"(,"requestId":"")").size() - kMaxPollRequestIdBytes);
    EXPECT_TRUE(complete((*taken)->id, json{{"success", true}}));
    EXPECT_TRUE(at_limit.get());
}

TEST_F(BrowserBridgeTest, APollWhoseConnectionClosedEndsAndItsUndeliveredCommandGoesBack) {
    auto connection = std::make_shared<PollConnection>();
    PendingTask<std::optional<BrowserBridgeCommand>> waiting{*rt, bridge->next_command("old", connection)};
    settle(1);
    testing::run(*rt, bridge->close_poll_connection(connection));
    // At once, without the clock moving.
    auto ended = waiting.get();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
    // A poll on that connection takes nothing from here on.
    auto navigate = submit("navigate");
    settle(1);
    EXPECT_FALSE(testing::run(*rt, bridge->next_command("old", connection)));
    EXPECT_EQ(status()["pendingCommandCount"], 1);

    // Taken, but its reply never went out: back at the head of the queue.
    auto taken = poll().get();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((*taken)->action, "navigate");
    auto screenshot = submit("screenshot");
    settle(2);
    EXPECT_TRUE(testing::run(*rt, bridge->return_undelivered(**taken)));
    auto again = poll().get();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->id, (*taken)->id);
    // Once its caller stopped waiting it is dropped.
    clock->advance(60s);
    ASSERT_TRUE(navigate.get());
    ASSERT_TRUE(screenshot.get());
    EXPECT_FALSE(testing::run(*rt, bridge->return_undelivered(**taken)));
    EXPECT_EQ(status()["pendingCommandCount"], 0);
}

// However often a command is put back, one copy of it waits in the queue,
// and its result takes that off: no later poll hands it out again.
TEST_F(BrowserBridgeTest, AResultTakesEveryQueuedCopyOfItsCommandOffTheQueue) {
    auto tabs = submit("tabs");
    auto taken = poll().get();
    ASSERT_TRUE(taken && *taken);
    EXPECT_TRUE(testing::run(*rt, bridge->return_undelivered(**taken)));
    EXPECT_TRUE(testing::run(*rt, bridge->return_undelivered(**taken)));
    EXPECT_EQ(status()["pendingCommandCount"], 1);
    EXPECT_TRUE(complete((*taken)->id, json{{"success", true}}));
    EXPECT_EQ(status()["pendingCommandCount"], 0);
    const auto result = tabs.get();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, json({{"success", true}}));
    // A put-back that comes after the result queues nothing either.
    EXPECT_FALSE(testing::run(*rt, bridge->return_undelivered(**taken)));
    EXPECT_EQ(status()["pendingCommandCount"], 0);
}

// A wait that ends tells the caller whether the command may have run: once
// a client took it, it may have run in the browser and its result been lost
// on the way; put back or never taken, it did not leave the desktop.
TEST_F(BrowserBridgeTest, AWaitThatEndsSaysWhetherAClientTookTheCommand) {
    struct Case {
        std::string label;
        bool taken;
        bool put_back;
        bool may_have_run;
    };
    const std::vector<Case> cases = {
        {"offered, never taken", false, false, false},
        {"taken", true, false, true},
        {"taken, then put back", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto call = submit("click", 5s);
        auto offered = poll().get();
        ASSERT_TRUE(offered && *offered);
        const std::string id = (*offered)->id;
        if (c.taken) EXPECT_TRUE(testing::run(*rt, bridge->take_offered(id)));
        if (c.put_back) EXPECT_TRUE(testing::run(*rt, bridge->return_undelivered(**offered)));
        settle(1);
        clock->advance(5s);
        auto result = call.get();
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        const std::string expected =
            c.may_have_run
                ? "Browser extension took command '" + id +
                      "' but its result did not come back within 5 seconds; the command may have run. Check the "
                      "browser before trying again. Browser bridge diagnostics: "
                : "Browser extension did not complete command '" + id +
                      "' within 5 seconds. Install the Tovalo Chrome extension, keep Chrome open, and try again. "
                      "Browser bridge diagnostics: ";
        EXPECT_TRUE(result->error().detail().starts_with(expected)) << result->error().detail();
        EXPECT_EQ(status()["pendingCommandCount"], 0);
        EXPECT_EQ(status()["inFlightCommandCount"], 0);
    }
}

// The caller was told its command did not complete: a take that comes after
// that takes nothing, and nothing queues the command again.
TEST_F(BrowserBridgeTest, ATakeAfterItsCallersWaitEndedTakesNothing) {
    auto call = submit("submit", 3s);
    auto offered = poll().get();
    ASSERT_TRUE(offered && *offered);
    settle(1);
    clock->advance(3s);
    ASSERT_TRUE(call.get());
    EXPECT_FALSE(testing::run(*rt, bridge->take_offered((*offered)->id)));
    EXPECT_FALSE(testing::run(*rt, bridge->return_undelivered(**offered)));
    EXPECT_EQ(status()["pendingCommandCount"], 0);
    EXPECT_FALSE(testing::run(*rt, bridge->take_offered("never-queued")));

    // Nor once the bridge has stopped.
    auto stopped = submit("submit");
    auto last = poll().get();
    ASSERT_TRUE(last && *last);
    stop();
    EXPECT_FALSE(testing::run(*rt, bridge->take_offered((*last)->id)));
    ASSERT_TRUE(stopped.get());
}

TEST_F(BrowserBridgeTest, TheRuntimeSlotStartsEmpty) {
    EXPECT_EQ(testing::run(*rt, current_browser_bridge()), nullptr);
}

} // namespace
} // namespace tovalo::services::browser::command_queue
