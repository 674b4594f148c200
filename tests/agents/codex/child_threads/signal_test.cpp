// The agents list signal, fed by the actor's dispatch of what the scripted
// fake app-server announces, with the session links in a real database.
#include "agents/codex/child_threads/signal.hpp"

#include "agents/codex/child_threads/child_threads_fixture.hpp"
#include "chat/send/live/live_events/agent_threads.hpp"
#include "platform/shell/app_handle.hpp"
#include "support/recording_app_handle.hpp"

namespace tovalo::agents::codex::child_threads {
namespace {

using namespace testing_support;
using app_server::testing_support::rule;
using namespace std::chrono_literals;

// Builds one step of a scripted rule, a notification the fake server sends. It sits in the same
// array as the `reply` step, so the order of the array decides what goes out before the answer.
json notify(std::string method, json params) { return {{"notify", std::move(method)}, {"params", std::move(params)}}; }
json status_changed(std::string thread_id) {
    return notify("thread/status/changed", {{"threadId", std::move(thread_id)}, {"status", {{"type", "idle"}}}});
}

// The app handle and the signal state live outside the fixture object, so both SetUp and TearDown
// reset them. Without that, a handle or signal state from one test would reach the next.
class CodexAgentThreadsSignalTest : public ChildThreadsTest {
protected:
    void SetUp() override {
        ChildThreadsTest::SetUp();
        chat::send::live::live_events::agent_threads::reset_agent_threads_signals_for_tests();
        platform::shell::reset_global_app_handle_for_tests();
        // The settings repository is managed on the app before the app becomes the global handle,
        // so code that finds the handle finds the settings too.
        app->manage<db_utils::SettingsRepository>(settings_);
        ASSERT_TRUE(platform::shell::set_global_app_handle(app));
        for (const char* id : {"s1", "s1::skills-agent", "s2"}) insert_session_row(id);
        link("s1", "s1", "root-1", "/abs/root-1.jsonl");
        // The child's own session is `s1::skills-agent` but its base is `s1`. The tests expect
        // `s1` in the signal, which tells the base session apart from the linked one.
        link("s1::skills-agent", "s1", "child-linked", "/abs/child.jsonl");
        link("s2", "s2", "root-2", "/abs/root-2.jsonl");
    }
    void TearDown() override {
        platform::shell::reset_global_app_handle_for_tests();
        chat::send::live::live_events::agent_threads::reset_agent_threads_signals_for_tests();
        ChildThreadsTest::TearDown();
    }
    // The sessions of the "agent-threads" signals sent so far, in order.
    std::vector<std::string> signalled() {
        std::vector<std::string> sessions;
        // Other events on the recorder are skipped. The empty defaults let a payload without these
        // keys pass through without an exception.
        for (const auto& emitted : app->emitted()) {
            if (emitted.event != "chat:stream") continue;
            auto payload = json::parse(emitted.payload_json);
            if (payload.value("event", "") == "agent-threads") sessions.push_back(payload.value("appSessionId", ""));
        }
        return sessions;
    }
    // Signals may arrive after the request has returned, hence the polling for up to 10 seconds.
    // It accepts more than `count`, so the tests compare the exact list afterwards.
    bool signalled_eventually(std::size_t count) {
        return tovalo::testing::eventually([&] { return signalled().size() >= count; }, 10000ms);
    }

    std::shared_ptr<tovalo::testing::RecordingAppHandle> app =
        std::make_shared<tovalo::testing::RecordingAppHandle>(dir_.path());
};

TEST_F(CodexAgentThreadsSignalTest, OnlyChangesOfLinkedThreadsOtherThanTheOwnRootSignalTheBaseSession) {
    // Each quiet notice fails for a different reason: the own root of s1, a thread with no link, a
    // blank id, a start without a parent, and another method on a linked child. The padded `
    // child-linked ` must still match its link.
    scenario(json::array({
        rule("poke/quiet", json::array({status_changed("root-1"), status_changed("unlinked"), status_changed("  "),
                                        notify("thread/started", {{"thread", {{"id", "no-parent"}}}}),
                                        notify("turn/started", {{"threadId", "child-linked"}}),
                                        {{"reply", json::object()}}})),
        rule("poke/linked", json::array({status_changed(" child-linked "), {{"reply", json::object()}}})),
        rule("poke/started",
             json::array({notify("thread/started", {{"thread", {{"id", "new-child"}, {"parentThreadId", "root-2"}}}}),
                          {{"reply", json::object()}}})),
    }));
    auto client = start_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(on_caller(client->request("poke/quiet", json::object())));
    ASSERT_TRUE(on_caller(client->request("poke/linked", json::object())));
    // Waiting here before the next poke fixes the order of the two signals for the final
    // comparison.
    ASSERT_TRUE(signalled_eventually(1));
    // A child announced under the root of s2 is a change of s2's agents, even
    // though the root is s2's own thread.
    ASSERT_TRUE(on_caller(client->request("poke/started", json::object())));
    ASSERT_TRUE(signalled_eventually(2));
    // A signal from the quiet batch would appear as an extra entry here.
    EXPECT_EQ(signalled(), (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(CodexAgentThreadsSignalTest, NothingHappensBeforeTheApplicationHandleIsStored) {
    // Undoes the handle that SetUp stored, so the first poke meets a linked child but no
    // application.
    platform::shell::reset_global_app_handle_for_tests();
    scenario(json::array({rule("poke/linked", json::array({status_changed("child-linked"), {{"reply", json::object()}}}))}));
    auto client = start_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(on_caller(client->request("poke/linked", json::object())));
    // With the handle stored, the next change is signalled, and it is the only one.
    ASSERT_TRUE(platform::shell::set_global_app_handle(app));
    ASSERT_TRUE(on_caller(client->request("poke/linked", json::object())));
    ASSERT_TRUE(signalled_eventually(1));
    // Two pokes, one entry: a change announced without a handle is dropped and not kept for later
    // delivery.
    EXPECT_EQ(signalled(), (std::vector<std::string>{"s1"}));
}

} // namespace
} // namespace tovalo::agents::codex::child_threads
