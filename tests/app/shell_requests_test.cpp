// The close, exit and event contract of the shell interface, as FakeShell
// plays it for the tests of the close, exit and restart handlers.
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::platform::shell {
namespace {

using tovalo::testing::FakeShell;

// Each handler decides differently by label or by flag, so one installation of the handlers shows
// both the prevented and the allowed outcome.
TEST(ShellRequests, CloseAndExitRequestsCanBePrevented) {
    tovalo::testing::TempDir dir;
    auto shell = FakeShell::create(dir.path());
    shell->add_window("main");
    shell->add_window("session-1");

    // The handlers below hold these locals by reference, so events may be fired only while this
    // test body runs.
    std::vector<std::string> closing;
    std::vector<std::optional<int>> exits;
    bool allow_exit = false;
    ShellHandlers handlers;
    handlers.on_close_requested = [&](const std::shared_ptr<Window>& window, CloseRequest& request) {
        closing.push_back(window->label());
        if (window->label() == kMainWindowLabel) request.prevent();
    };
    handlers.on_exit_requested = [&](const std::shared_ptr<Shell>&, ExitRequest& request) {
        exits.push_back(request.code());
        if (!allow_exit) request.prevent();
    };
    shell->install_handlers(handlers);

    // The fire calls return true when a handler prevented the request. Here "main" gives true and
    // its window stays, while "session-1" gives false and get_window no longer finds it.
    EXPECT_TRUE(shell->fire_close_requested("main"));
    EXPECT_FALSE(shell->fire_close_requested("session-1"));
    EXPECT_EQ(closing, (std::vector<std::string>{"main", "session-1"}));
    EXPECT_NE(shell->get_window("main"), nullptr);
    EXPECT_EQ(shell->get_window("session-1"), nullptr);

    // Both attempts are refused: the fired request becomes exits[0], and the restart asks through
    // the same handler with kRestartExitCode as exits[1]. A refused restart must set neither
    // restarted() nor an exit code.
    EXPECT_TRUE(shell->fire_exit_requested());
    shell->request_restart();
    EXPECT_FALSE(shell->restarted());
    EXPECT_EQ(shell->exited_with(), std::nullopt);
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[1], kRestartExitCode);

    allow_exit = true;
    shell->request_exit(0);
    // An optional holding 0 differs from nullopt, so a successful exit can be told from no exit.
    EXPECT_EQ(shell->exited_with(), 0);
}

TEST(ShellRequests, EventsGoToAllWindowsOrOneLabel) {
    tovalo::testing::TempDir dir;
    auto shell = FakeShell::create(dir.path());
    shell->add_window("main");
    std::vector<std::string> heard;
    shell->listen("app-close-session-save-acknowledged", [&](std::string_view payload) { heard.emplace_back(payload); });

    EXPECT_TRUE(shell->emit("terminate-connections", nullptr));
    EXPECT_TRUE(shell->emit_to_raw("main", "app-will-close", R"({"requestId":"r"})"));
    // No window has this label: the call returns false and records nothing, which is why two
    // emissions are counted below and not three.
    EXPECT_FALSE(shell->emit_to_raw("session-9", "app-will-close", "{}"));
    const auto emitted = shell->emitted();
    ASSERT_EQ(emitted.size(), 2u);
    // An empty label marks an emission to all windows. emit turns its value into JSON, so nullptr
    // is recorded as the text null.
    EXPECT_EQ(emitted[0].label, "");
    EXPECT_EQ(emitted[0].payload_json, "null");
    EXPECT_EQ(emitted[1].label, "main");

    // A page's event reaches the in-process listeners.
    shell->deliver_page_event("main", "app-close-session-save-acknowledged", R"({"saved":true})");
    EXPECT_EQ(heard, std::vector<std::string>{R"({"saved":true})"});
}

// Listeners that ask for it learn which window's page sent an event; the
// desktop's own emissions, to all windows or to one label, have no source.
TEST(ShellRequests, PageEventsCarryTheSendersLabel) {
    tovalo::testing::TempDir dir;
    auto shell = FakeShell::create(dir.path());
    shell->add_window("main");
    shell->add_window("session-1");
    std::vector<std::pair<std::string, std::string>> sourced;
    std::vector<std::string> plain;
    const auto sourced_id = shell->listen_with_source("session-ping", [&](std::string_view from, std::string_view payload) {
        sourced.emplace_back(from, payload);
    });
    shell->listen("session-ping", [&](std::string_view payload) { plain.emplace_back(payload); });
    // Were this listener called for session-ping, it would add a pair starting with "other-event"
    // and break the exact comparison below.
    shell->listen_with_source("other-event", [&](std::string_view from, std::string_view) {
        sourced.emplace_back("other-event", from);
    });

    shell->deliver_page_event("session-1", "session-ping", "1");
    shell->deliver_page_event("main", "session-ping", "2");
    // The label given here is the target, not a sender, so the listener still gets an empty
    // source.
    ASSERT_TRUE(shell->emit_to("session-1", "session-ping", 3));
    ASSERT_TRUE(shell->emit("session-ping", 4));
    EXPECT_EQ(sourced, (std::vector<std::pair<std::string, std::string>>{
                           {"session-1", "1"}, {"main", "2"}, {"", "3"}, {"", "4"}}));
    EXPECT_EQ(plain, (std::vector<std::string>{"1", "2", "3", "4"}));

    // The id removes one listener: the fifth event leaves sourced at 4 entries, while plain still
    // receives it.
    shell->unlisten(sourced_id);
    shell->deliver_page_event("session-1", "session-ping", "5");
    EXPECT_EQ(sourced.size(), 4u);
    EXPECT_EQ(plain.back(), "5");
}

} // namespace
} // namespace tovalo::platform::shell
