// Mobile alerts: the tool's argument rules and texts, the once-per-item memory
// and the cut of the automatic alert, and the relay through the device link
// client with its repair and retries, timed by a manual clock.
#include "services/agent_tools/mobile_notifications/mobile_notifications.hpp"

#include "platform/async/clock.hpp"
#include "services/agent_tools/runtime/mobile_alerts.hpp"
#include "services/agent_tools/runtime/runtime_fixture.hpp"
#include "services/device_link_client/client.hpp"
#include "support/hang_guard.hpp"
#include "utils/ids/uuid.hpp"

#include <mutex>

namespace tovalo::services::agent_tools::mobile_notifications {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::reply_success;
using testing_support::reply_text;

// Whole pieces are repeated, so a piece of several bytes stays valid UTF-8 and times counts
// characters, not bytes, when the piece is one character.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(MobileNotificationArguments, TitleThenBodyRequiredTrimmedAndBounded) {
    struct Case {
        json arguments;
        std::string error;
    };
    // The title is checked before the body, so with both missing only the title is named. A title
    // of one space counts as missing, and 61 and 181 are each one character above the limit.
    const std::vector<Case> cases = {
        {json::object(), "title is required."},
        {{{"title", "t"}}, "body is required."},
        {{{"title", " "}, {"body", "b"}}, "title is required."},
        {{{"title", repeat("a", 61)}, {"body", "b"}}, "title must be at most 60 characters."},
        {{{"title", "t"}, {"body", repeat("b", 181)}}, "body must be at most 180 characters."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        EXPECT_EQ(parse_notification_tool_arguments(c.arguments), std::unexpected(c.error));
    }
    // Characters are counted, not bytes; the ends are trimmed, inner breaks stay.
    EXPECT_EQ(parse_notification_tool_arguments({{"title", "  " + repeat("é", 60) + " "}, {"body", " a\n b "}}),
              (std::expected<AgentNotification, std::string>(AgentNotification{repeat("é", 60), "a\n b"})));
    // The limits are inclusive: exactly 60 and exactly 180 characters are accepted.
    EXPECT_TRUE(parse_notification_tool_arguments({{"title", repeat("a", 60)}, {"body", repeat("b", 180)}}));
}

TEST(MobileNotificationDeclaration, ThePolicyPicksTheWording) {
    // The argument is true for frequent alerts and false for important ones only. The wording is
    // matched in part, so the rest of the description can change without touching this test.
    const json important = tool_spec(false);
    EXPECT_EQ(important["name"], "send_mobile_notification");
    EXPECT_EQ(important["inputSchema"]["required"], (json{"title", "body"}));
    EXPECT_EQ(important["inputSchema"]["properties"]["title"]["description"], "Notification title, at most 60 characters.");
    EXPECT_TRUE(important["description"].get<std::string>().starts_with(
        "- tovalo.send_mobile_notification: sends a concise mobile push notification for this Tovalo session. User "
        "setting: important only. Use it only when the user likely needs to review"));
    EXPECT_NE(tool_spec(true)["description"].get<std::string>().find(
                  "User setting: frequent. You may use it for meaningful milestones"),
              std::string::npos);
}

TEST(MobileNotificationPayload, MissingRunAndDirectoryAreEmpty) {
    // A missing run or directory is sent as an empty string, so the payload has the same keys in
    // both cases.
    EXPECT_EQ(agent_notification_payload({"T", "B"}, route::AppToolRoute{"s-1", std::nullopt, std::nullopt}),
              (json{{"type", "agent_notification"},
                    {"title", "T"},
                    {"body", "B"},
                    {"sessionId", "s-1"},
                    {"runId", ""},
                    {"projectDirectory", ""},
                    {"source", "agentTool"}}));
}

TEST(AsyncAgentMessageAlert, TheAlertIsCutToOneLine) {
    // Runs of spaces, tabs and line breaks shrink to one space and the ends are trimmed before the
    // length is looked at.
    EXPECT_EQ(single_line_cut("  a \n\t b  ", 10), "a b");
    const std::string cut = single_line_cut(repeat("q", 200), 180);
    // The ellipsis is counted in the limit: 179 letters and one "…" make 180 characters, which
    // fits the limit for a notification's body.
    EXPECT_EQ(cut, repeat("q", 179) + "…");

    AsyncAgentMessageNotice question;
    question.agent = "Claude";
    question.item_id = "i";
    question.session_id = "s";
    // A blank run id is treated as none, so the route below has no run.
    question.run_id = " ";
    chat::contracts::ChatAgentQuestion asked;
    asked.title = repeat("w", 200);
    question.questions.push_back(asked);
    // With a question present its title becomes the body and this text is not used.
    question.text = "ignored";
    auto alert = async_message_alert(question);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->first, (AgentNotification{"Claude has a question", repeat("w", 179) + "…"}));
    EXPECT_EQ(alert->second, (route::AppToolRoute{"s", std::nullopt, std::nullopt}));

    AsyncAgentMessageNotice message;
    message.agent = "Codex";
    message.item_id = "i";
    message.session_id = "s";
    // The id is only tested for being blank, not trimmed: the route below carries it with its
    // trailing space.
    message.run_id = "r ";
    message.text = "Done.";
    message.project_directory = "/p";
    alert = async_message_alert(message);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->first.title, "Codex has a message");
    EXPECT_EQ(alert->second, (route::AppToolRoute{"s", "r ", "/p"}));
    // With neither a question nor visible text there is nothing to say, and no alert is made.
    message.text = " \n  ";
    EXPECT_FALSE(async_message_alert(message));
}

TEST(AsyncAgentMessageAlert, EachItemAlertsOnceAmongTheLast256) {
    NotifiedItems items;
    // A blank id cannot tell items apart, so it does not alert even when alerts are on.
    EXPECT_FALSE(items.should_notify(true, " "));
    EXPECT_FALSE(items.should_notify(false, "a"));
    EXPECT_TRUE(items.should_notify(true, "a"));  // not remembered while off
    EXPECT_FALSE(items.should_notify(true, "a"));
    // The id is trimmed before it is looked up, so a padded copy is the same item.
    EXPECT_FALSE(items.should_notify(true, "  a "));
    // "a" and these 255 fill the memory to exactly 256 items, and nothing has been dropped yet.
    for (int i = 0; i < 255; ++i) EXPECT_TRUE(items.should_notify(true, "n" + std::to_string(i)));
    EXPECT_FALSE(items.should_notify(true, "a"));  // 256 remembered, "a" the oldest
    // The 257th item pushes out the oldest. That is "a", although it was asked about just before:
    // a refused repeat does not make an item younger, so "a" alerts again below.
    EXPECT_TRUE(items.should_notify(true, "n255"));
    EXPECT_TRUE(items.should_notify(true, "a"));
}

// Refuses the first `refusals` admissions, then admits; records when each came.
class ScriptedDeviceLink final : public device_link_client::DeviceLinkClient {
public:
    // The clock is the one the test moves by hand, so the gaps between attempts are exact and do
    // not depend on the machine's speed.
    explicit ScriptedDeviceLink(std::shared_ptr<platform::async::Clock> clock) : clock_(std::move(clock)) {}
    void set_server_url(std::string) override {}
    std::string server_url() const override { return "https://relay.test"; }
    bool is_connected() const override { return false; }
    bool transport_is_stale(std::chrono::milliseconds) const override { return false; }
    platform::async::Task<std::uint64_t> disconnect_transport() override { co_return 0; }
    platform::async::Task<void> shutdown() override { co_return; }
    platform::async::Task<Result<void>> revoke_remote_access_and_shutdown() override { co_return Result<void>{}; }
    Result<void> admit_event_with_transport_recovery(std::string_view event, const json& payload,
                                                     bool include_control) override {
        // The lock is needed because the automatic alert may arrive while the test is polling
        // events under the same mutex.
        std::lock_guard lock(mutex);
        // The time and event are recorded before the refusal is decided, so refused attempts are
        // in both lists as well.
        attempts.push_back(clock_->monotonic_now());
        events.push_back({{"event", event}, {"payload", payload}, {"control", include_control}});
        if (refusals > 0) {
            --refusals;
            return Err(AppError::network_error("Device link client not connected"));
        }
        return {};
    }

    std::mutex mutex;
    int refusals = 0;
    std::vector<platform::async::Clock::MonoTime> attempts;
    std::vector<json> events;

private:
    std::shared_ptr<platform::async::Clock> clock_;
};

class MobileNotificationToolTest : public testing_support::AppToolsTest {
protected:
    // The global app handle belongs to the whole process, so one left by another test is cleared
    // before this test's app is set; the assertion stops the test if setting it fails.
    void SetUp() override {
        AppToolsTest::SetUp();
        rt = tovalo::testing::make_runtime(clock);
        platform::shell::reset_global_app_handle_for_tests();
        ASSERT_TRUE(platform::shell::set_global_app_handle(app));
        insert_session("s-1");
    }
    // The handle and the notifier are global and would outlive this fixture, so both are dropped
    // before the base class takes down what they refer to.
    void TearDown() override {
        platform::shell::reset_global_app_handle_for_tests();
        install_async_agent_message_notifier(nullptr);
        AppToolsTest::TearDown();
    }
    // The call, with the clock moved on whenever the retries sleep.
    json notify(json arguments) {
        auto started = tovalo::testing::start(
            *rt, agent_tools::handle_tool_call(json(7), "send_mobile_notification", std::move(arguments), routing));
        // At most 50 moves of the clock, each once the call sleeps: a loaded
        // machine may take long to get there, never more moves.
        const auto end = std::chrono::steady_clock::now() + tovalo::testing::kHangGuard;
        for (int moves = 0; moves < 50 && !started.done() && std::chrono::steady_clock::now() < end;) {
            // Time moves only once something sleeps on the clock. Moving it earlier would use up
            // one of the 50 moves without waking a retry. Eight waits of 250 ms need eight moves,
            // far below the limit.
            if (rt->manual_sleepers() > 0) {
                clock->advance(250ms);
                ++moves;
            }
            std::this_thread::sleep_for(2ms);
        }
        // The loop can also end because its moves or its time ran out, so the call is waited for
        // here, and one that never ends is reported as a failure with a null reply.
        if (!started.wait()) {
            ADD_FAILURE() << "the call did not end";
            return json();
        }
        auto reply = started.take();
        EXPECT_TRUE(reply) << reply.error().to_string();
        return reply ? *reply : json();
    }

    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    // Declared after clock, because its initializer copies that pointer.
    std::shared_ptr<ScriptedDeviceLink> link = std::make_shared<ScriptedDeviceLink>(clock);
    route::ClaudeAppToolRouting routing = testing_support::claude_routing("s-1", "run-1", "/p");
};

TEST_F(MobileNotificationToolTest, NotificationsOffAnswerWithoutSending) {
    offer();
    // A working link is in place on purpose: only then does the empty event list below show that
    // the setting stopped the message.
    app->manage<device_link_client::DeviceLinkClient>(link);
    // The other tests switch alerts on with lowercase "true". These two look like a yes but are
    // read as off.
    for (const char* stored : {"TRUE", "1"}) {
        set("show_notifications", stored);
        const auto reply = notify({{"title", "T"}, {"body", "B"}});
        EXPECT_FALSE(reply_success(reply));
        EXPECT_EQ(reply_text(reply), kNotificationsOff);
    }
    EXPECT_TRUE(link->events.empty());
    // Bad arguments come first.
    EXPECT_EQ(reply_text(notify(json::object())), "title is required.");
}

TEST_F(MobileNotificationToolTest, ASentNotificationIsRelayedWithTheRoute) {
    offer();
    set("show_notifications", "true");
    // No link has been registered yet. The tool answers with an error text instead of failing the
    // call, and the same call works once a link is there.
    EXPECT_EQ(reply_text(notify({{"title", "T"}, {"body", "B"}})),
              "Mobile notification could not be requested: Network error: Device link client is not available");
    app->manage<device_link_client::DeviceLinkClient>(link);
    // The spaces around the title are gone in the relayed payload, while the session, run and
    // directory come from the fixture's routing and not from the arguments.
    const auto reply = notify({{"title", " Done "}, {"body", "All green."}});
    EXPECT_TRUE(reply_success(reply));
    EXPECT_EQ(reply_text(reply), "Mobile notification requested.");
    ASSERT_EQ(link->events.size(), 1u);
    EXPECT_EQ(link->events[0], (json{{"event", "agent-notification-requested"},
                                     {"control", false},
                                     {"payload",
                                      {{"type", "agent_notification"},
                                       {"title", "Done"},
                                       {"body", "All green."},
                                       {"sessionId", "s-1"},
                                       {"runId", "run-1"},
                                       {"projectDirectory", "/p"},
                                       {"source", "agentTool"}}}}));
}

TEST_F(MobileNotificationToolTest, AFailedSendRepairsOnceThenRetriesEightTimes) {
    offer();
    set("show_notifications", "true");
    app->manage<device_link_client::DeviceLinkClient>(link);
    // More refusals than the call has attempts, so it is sure to give up.
    link->refusals = 100;
    const auto reply = notify({{"title", "T"}, {"body", "B"}});
    EXPECT_EQ(reply_text(reply), "Mobile notification could not be requested: Network error: Device link client not connected");
    // The first attempt and eight more make nine. With 250 ms between neighbours, they span two
    // seconds of the manual clock.
    ASSERT_EQ(link->attempts.size(), 9u);
    for (std::size_t i = 1; i < link->attempts.size(); ++i) EXPECT_EQ(link->attempts[i] - link->attempts[i - 1], 250ms);

    link->attempts.clear();
    // The count must be set again, since 91 of the 100 refusals are left. With three, the fourth
    // attempt is admitted and no further one follows.
    link->refusals = 3;
    EXPECT_TRUE(reply_success(notify({{"title", "T"}, {"body", "B"}})));
    EXPECT_EQ(link->attempts.size(), 4u);
}

TEST_F(MobileNotificationToolTest, TheAutomaticAlertSendsOncePerItem) {
    offer();
    set("show_notifications", "true");
    app->manage<device_link_client::DeviceLinkClient>(link);
    install_async_agent_message_notifier(std::make_shared<DesktopAsyncAgentMessageNotifier>());
    // The id is passed as a parameter and not captured, so it is kept in the coroutine's own frame
    // and does not depend on how long the lambda object lives.
    auto alert = [&](std::string item) {
        tovalo::testing::run(*rt, [](std::string id) -> platform::async::Task<void> {
            notify_async_agent_message("Codex", std::move(id), "s-1", "run-1", "/p", {}, "Which file?");
            co_return;
        }(std::move(item)));
    };
    // A random id is sure to be new, even if the memory of notified items has been filled by other
    // tests in the same process.
    const std::string item = "item-" + utils::ids::new_v4_uuid();
    alert(item);
    // The alert may reach the link after the notifying call has returned, so the test polls for it
    // under the link's mutex.
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        std::lock_guard lock(link->mutex);
        return link->events.size() == 1;
    }));
    alert(" " + item + " ");
    alert("   ");
    // A fresh item still alerts; the padded and the blank one never do.
    alert(item + "-next");
    ASSERT_TRUE(tovalo::testing::eventually([&] {
        std::lock_guard lock(link->mutex);
        // Waiting for at least two lets a wrongly sent third event show up as a clear mismatch in
        // the count below, instead of a wait that runs out.
        return link->events.size() >= 2;
    }));
    // Held to the end of the test, so the events cannot change while they are compared.
    std::lock_guard lock(link->mutex);
    ASSERT_EQ(link->events.size(), 2u);
    EXPECT_EQ(link->events[0]["payload"]["title"], "Codex has a message");
    EXPECT_EQ(link->events[0]["payload"]["body"], "Which file?");
}

} // namespace
} // namespace tovalo::services::agent_tools::mobile_notifications
