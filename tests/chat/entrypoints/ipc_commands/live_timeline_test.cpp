/*
 * Sends JSON arguments through the program's dispatcher and checks the JSON text that comes back
 * for live timeline subscriptions, listener receipts and delivery counters. The fixture installs
 * the dispatcher on the shell, and the tests reach it through one call helper, with two more
 * helpers on top for reading the counters and posting receipts. The counters are state that
 * carries over from step to step within a test. A subscription has to be in place before an event
 * is emitted, and the event emitted before its receipt is posted, for that receipt to count as
 * seen.
 */
#include "chat/entrypoints/ipc_commands/live_timeline.hpp"

#include "app/program.hpp"
#include "chat/runs/live_stream_fixture.hpp"
#include "ipc/dispatcher.hpp"

#include <gtest/gtest.h>

namespace tovalo::chat::entrypoints::ipc_commands {
namespace {

using platform::shell::IpcJsonBody;
using testing::LiveStreamTest;

// The program's own dispatcher: its bodies and its ledger for the inline command.
class LiveTimelineCommandsTest : public LiveStreamTest {
protected:
    // The base set-up has to run first, because the lines after it use shell_, which this class
    // does not declare.
    void SetUp() override {
        LiveStreamTest::SetUp();
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
        add_claude_session("s1");
    }

    // EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a function that returns a value. A
    // missing answer therefore marks the test as failed and hands back a default IpcAnswer, so an
    // empty answer is not dereferenced.
    platform::shell::IpcAnswer call(std::string label, std::string command, const nlohmann::json& args) {
        auto answer = shell_->call(label, std::move(command), IpcJsonBody{args.dump()});
        EXPECT_TRUE(answer) << "no answer";
        return answer ? *answer : platform::shell::IpcAnswer{};
    }
    // Asks under the label session-1 while the other calls use main. The result is parsed as
    // ordered_json, since plain nlohmann::json sorts its keys and would lose the member order that
    // the first checks on the counters depend on.
    nlohmann::ordered_json observability() {
        auto answer = call("session-1", "chat_live_timeline_delivery_observability_command", nlohmann::json::object());
        EXPECT_TRUE(answer.ok) << answer.json;
        return nlohmann::ordered_json::parse(answer.json);
    }
    // Returns void so that ASSERT_TRUE can be used. A failed assertion leaves this helper but not
    // the test that called it. Success is answered with JSON null, not with a count.
    void receipts(const nlohmann::json& list) {
        auto answer = call("main", "chat_record_live_timeline_listener_seen_command", {{"receipts", list}});
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, "null");
    }
};

TEST_F(LiveTimelineCommandsTest, ReplaceAnswersTheSnapshotOrTheError) {
    struct Case {
        std::string name;
        nlohmann::json args;
        bool ok;
        // Compared as whole text, so the order of the members counts as well as their values.
        std::string expected;  // the answer with "timestamp" removed
    };
    // The thread id " s1" names the session itself once trimmed, and comes back as null, while
    // "t1" is kept. A null session is accepted and clears the subscription, whereas a blank one is
    // an error. The 257-byte id is one byte over the limit.
    const std::vector<Case> cases = {
        {"session timeline",
         {{"subscriptionId", "sub"}, {"appSessionId", "s1"}, {"threadId", " s1"}},
         true,
         R"({"subscriptionId":"sub","appSessionId":"s1","threadId":null,"streamRevision":0,)"
         R"("liveOverlay":{"settlementEpoch":0,"revision":0,"blocks":[]}})"},
        {"child thread",
         {{"subscriptionId", "sub"}, {"appSessionId", "s1"}, {"threadId", "t1"}},
         true,
         R"({"subscriptionId":"sub","appSessionId":"s1","threadId":"t1","streamRevision":0,)"
         R"("liveOverlay":{"settlementEpoch":0,"revision":0,"blocks":[]}})"},
        {"clearing", {{"subscriptionId", "sub"}, {"appSessionId", nullptr}}, true,
         R"({"subscriptionId":"sub","appSessionId":null,"threadId":null,"streamRevision":0,)"
         R"("liveOverlay":{"settlementEpoch":0,"revision":0,"blocks":[]}})"},
        {"257-byte id", {{"subscriptionId", std::string(257, 'x')}, {"appSessionId", "s1"}}, false,
         R"({"code":"INVALID_ARGUMENT_ERROR","message":"Invalid argument: subscriptionId exceeds the 256-byte limit"})"},
        {"blank session", {{"subscriptionId", "sub"}, {"appSessionId", " "}}, false,
         R"({"code":"INVALID_ARGUMENT_ERROR","message":"Invalid argument: appSessionId must not be empty"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call("main", "chat_replace_live_timeline_subscription_command", c.args);
        EXPECT_EQ(answer.ok, c.ok) << answer.json;
        auto body = nlohmann::ordered_json::parse(answer.json);
        if (c.ok) {
            // The test cannot know the time in advance, so it checks the type and then drops the
            // member before the text comparison.
            EXPECT_TRUE(body["timestamp"].is_number_unsigned());
            body.erase("timestamp");
        } else {
            // Drops the error's details, so only the code and the message are compared.
            body.erase("details");
        }
        EXPECT_EQ(body.dump(), c.expected);
    }
    // Leaves out subscriptionId altogether. Only the command's name is looked for in the refusal,
    // not its full wording.
    auto missing = call("main", "chat_replace_live_timeline_subscription_command", {{"appSessionId", "s1"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.json.find("chat_replace_live_timeline_subscription_command"), std::string::npos) << missing.json;
}

TEST_F(LiveTimelineCommandsTest, ReceiptsAreCappedInNumberAndDurationAndAnsweredInTheLedger) {
    // Pins the ledger's shape before anything is delivered: sixteen members, the first and last by
    // name, and a null age while nothing is outstanding.
    auto keys = observability();
    std::vector<std::string> names;
    for (const auto& [name, value] : keys.items()) names.push_back(name);
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names.front(), "successfulEmittedCount");
    EXPECT_EQ(names.back(), "overflowCensoredSerializedPayloadBytes");
    EXPECT_TRUE(keys["oldestOutstandingAgeMs"].is_null());

    // One real delivery to the calling window.
    ASSERT_TRUE(call("main", "chat_replace_live_timeline_subscription_command",
                     {{"subscriptionId", "sub"}, {"appSessionId", "s1"}})
                    .ok);
    // Two events are emitted here, yet the ledger shows a single outstanding delivery after them.
    runs::stream_events::emit_chat_stream_event(*shell_, blocks("s1", std::nullopt, 2));
    runs::stream_events::emit_chat_stream_event(*shell_, {{"event", "runtime"}, {"appSessionId", "s1"}});
    EXPECT_EQ(observability()["outstandingCount"], 1);

    // The object form ignores other members; the array form gives the four in order.
    receipts(nlohmann::json::array({{{"subscriptionId", "sub"},
                                     {"streamRevision", 1},
                                     {"listenerSeenAtMs", -5},
                                     {"listenerHandlerDurationUs", 90000000},
                                     {"note", "ignored"}},
                                    nlohmann::json::array({"sub", 1, 0, 7})}));
    // Both receipts name revision 1 of "sub". The first is counted as seen and the second as a
    // duplicate. The total is 60000000, not the 90000000 sent, so the duration is capped, and the
    // duplicate's 7 is not added to it.
    auto after = observability();
    EXPECT_EQ(after["listenerSeenCount"], 1);
    EXPECT_EQ(after["totalListenerHandlerDurationUs"], 60000000);
    EXPECT_EQ(after["maxListenerSeenLagMs"], 0) << "a negative seen time counts as the earliest";
    EXPECT_EQ(after["duplicateReceiptCount"], 1);

    // Nothing subscribed as "gone", so these receipts count as stale. 129 are sent and 128 are
    // counted: the one over the cap is dropped without failing the call.
    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 129; ++i) many.push_back({{"subscriptionId", "gone"}, {"streamRevision", 100 + i},
                                                  {"listenerSeenAtMs", 0}, {"listenerHandlerDurationUs", 0}});
    receipts(many);
    EXPECT_EQ(observability()["staleReceiptCount"], 128);
}

TEST_F(LiveTimelineCommandsTest, MalformedReceiptsAreRefusedBeforeAnyIsRecorded) {
    // The second list matters most: its first receipt is well formed and only the second is bad,
    // with a revision of -1. The others are a string, an array form with three values instead of
    // four, and an object without the duration.
    const std::vector<nlohmann::json> malformed = {
        "not a list",
        nlohmann::json::array({{{"subscriptionId", "s"}, {"streamRevision", 1}, {"listenerSeenAtMs", 0},
                                {"listenerHandlerDurationUs", 0}},
                               {{"subscriptionId", "s"}, {"streamRevision", -1}, {"listenerSeenAtMs", 0},
                                {"listenerHandlerDurationUs", 0}}}),
        nlohmann::json::array({nlohmann::json::array({"s", 1, 0})}),
        nlohmann::json::array({{{"subscriptionId", "s"}, {"streamRevision", 1}, {"listenerSeenAtMs", 0}}}),
    };
    for (const auto& list : malformed) {
        SCOPED_TRACE(list.dump());
        auto answer = call("main", "chat_record_live_timeline_listener_seen_command", {{"receipts", list}});
        EXPECT_FALSE(answer.ok);
        EXPECT_NE(answer.json.find("invalid args `receipts` for command `chat_record_live_timeline_listener_seen_command`"),
                  std::string::npos)
            << answer.json;
    }
    // No subscription "s" exists, so the well-formed receipt would have shown up here as stale had
    // it been recorded before its neighbour was refused.
    EXPECT_EQ(observability()["staleReceiptCount"], 0);
}

} // namespace
} // namespace tovalo::chat::entrypoints::ipc_commands
