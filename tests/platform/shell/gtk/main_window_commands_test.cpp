// The main window commands through the real dispatcher, called by real pages
// of the main window and of a session window.
#if defined(TOVALO_SHELL_TESTS_WITH_APP)

#include "app/program.hpp"
#include "commands/application/main_window.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/shell/gtk/shell_harness.hpp"
#include "utils/statics/process_statics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::testing::shell {
namespace {

using json = nlohmann::json;

std::string call_from(ShellHarness& harness, Shell& shell, std::string_view label, std::string_view command) {
    auto out = harness.page_call(shell, label, fmt::format(R"JS(
        try {{ return {{ ok: await window.__TOVALO__.invoke('{}') }}; }}
        catch (error) {{ return {{ error: error instanceof Error ? 'JS: ' + error.message : error }}; }}
    )JS", command));
    return out.value_or("timeout");
}

TEST(MainWindowCommandsInWindows, AnswerFromMainAndFromSessionWindows) {
    commands::application::reset_main_window_revealed_for_tests();
    utils::statics::reset_bg_prefs_for_tests();
    ipc::CommandRegistry registry;
    app::register_commands(registry);
    auto dispatcher = std::make_shared<const ipc::Dispatcher>(std::move(registry), nullptr);

    ShellHarness harness;
    harness.setup.handlers.on_ipc_call = ipc::Dispatcher::handler(dispatcher);
    harness.run([&](Shell& shell) {
        // The embedded page reveals its hidden window through the real command.
        ASSERT_TRUE(harness.wait_for([&] { return window_visible(shell, "main"); }));

        auto path = json::parse(call_from(harness, shell, "main", "get_database_path_command"));
        ASSERT_TRUE(path.contains("ok")) << path;
        EXPECT_EQ(path["ok"], (shell.directories().local_data / "appdata.db").string());
        EXPECT_EQ(json::parse(call_from(harness, shell, "main", "uncover_main_webview_command")), json({{"ok", nullptr}}));
        EXPECT_EQ(json::parse(call_from(harness, shell, "main", "focus_main_window_command")), json({{"ok", nullptr}}));

        // A session window opens while the main window is hidden and no reveal happened yet.
        ASSERT_TRUE(shell.get_window("main")->hide());
        commands::application::reset_main_window_revealed_for_tests();
        auto created = harness.page_call(shell, "main",
                                         "await window.__TOVALO__.window.create('session-7'); return 'ok';");
        EXPECT_EQ(created, "\"ok\"");
        ASSERT_TRUE(harness.wait_for([&] { return window_visible(shell, "session-7"); }));
        // Its page has loaded once it made its own reveal call.
        ASSERT_TRUE(harness.wait_for([&] {
            for (const auto& call : harness.calls()) {
                if (call.command == "reveal_main_window_command" && call.window_label == "session-7") return true;
            }
            return false;
        }));

        // From the session window the reveal answers null and does nothing.
        EXPECT_EQ(json::parse(call_from(harness, shell, "session-7", "reveal_main_window_command")),
                  json({{"ok", nullptr}}));
        ShellHarness::settle(std::chrono::milliseconds(200));
        EXPECT_FALSE(window_visible(shell, "main"));

        // Commands of the main window only are refused for it.
        auto refused = json::parse(call_from(harness, shell, "session-7", "reset_database_command"));
        EXPECT_EQ(refused, json({{"error", "Command reset_database_command not allowed from window session-7"}}));

        // The database path and the focus answer there too; the focus shows the main window.
        auto session_path = json::parse(call_from(harness, shell, "session-7", "get_database_path_command"));
        EXPECT_EQ(session_path["ok"], path["ok"]);
        EXPECT_EQ(json::parse(call_from(harness, shell, "session-7", "focus_main_window_command")),
                  json({{"ok", nullptr}}));
        EXPECT_TRUE(window_visible(shell, "main"));

        // The first reveal from the main page still takes place; the second does nothing.
        ASSERT_TRUE(shell.get_window("main")->hide());
        EXPECT_EQ(json::parse(call_from(harness, shell, "main", "reveal_main_window_command")), json({{"ok", nullptr}}));
        EXPECT_TRUE(window_visible(shell, "main"));
        ASSERT_TRUE(shell.get_window("main")->hide());
        EXPECT_EQ(json::parse(call_from(harness, shell, "main", "reveal_main_window_command")), json({{"ok", nullptr}}));
        EXPECT_FALSE(window_visible(shell, "main"));

        // Without a main window the focus command reports it.
        ASSERT_TRUE(shell.get_window("main")->close());
        ASSERT_TRUE(harness.wait_for([&] { return shell.get_window("main") == nullptr; }));
        auto missing = json::parse(call_from(harness, shell, "session-7", "focus_main_window_command"));
        EXPECT_EQ(missing["error"]["code"], "NOT_FOUND_ERROR");
        EXPECT_EQ(missing["error"]["message"], "Not found: The main window is not open.");
    });
    commands::application::reset_main_window_revealed_for_tests();
}

} // namespace
} // namespace tovalo::testing::shell

#endif
