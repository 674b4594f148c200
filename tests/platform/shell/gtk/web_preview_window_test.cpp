// The web preview registry over real windows: a preview of a session window
// is a child view of the GTK shell whose navigation handler refuses a local
// page, the pages reach it through the real dispatcher, and closing the
// window closes the preview while the window goes away.
#if defined(TOVALO_SHELL_TESTS_WITH_APP)

#include "app/program.hpp"
#include "commands/application/main_window.hpp"
#include "commands/web_page/native/models.hpp"
#include "commands/web_page/native/registry.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/shell/gtk/shell_harness.hpp"
#include "support/loopback_http_server.hpp"
#include "utils/statics/process_statics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::testing::shell {
namespace {

namespace native = commands::web_page::native;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kPreviewId = "5B1C0E7A-4F3D-4C2B-9E8A-7D6C5B4A3F21";

json preview_call(ShellHarness& harness, Shell& shell, std::string_view label, const json& request) {
    auto out = harness.page_call(shell, label, fmt::format(R"JS(
        try {{ return {{ ok: await window.__TOVALO__.invoke('web_preview_command', {{ request: {} }}) }}; }}
        catch (error) {{ return {{ error: error instanceof Error ? 'JS: ' + error.message : error }}; }}
    )JS", request.dump()));
    return out ? json::parse(*out) : json("timeout");
}

TEST(WebPreviewInWindows, ASessionWindowsPreviewRefusesALocalPageAndClosesWithTheWindow) {
    commands::application::reset_main_window_revealed_for_tests();
    utils::statics::reset_bg_prefs_for_tests();
    ipc::CommandRegistry registry;
    app::register_commands(registry);
    auto dispatcher = std::make_shared<const ipc::Dispatcher>(std::move(registry), nullptr);
    LoopbackHttpServer server(std::vector<Reply>{});
    const std::string label = *native::models::preview_label(kPreviewId);

    ShellHarness harness;
    harness.setup.handlers.on_ipc_call = ipc::Dispatcher::handler(dispatcher);
    harness.run([&](Shell& shell) {
        ASSERT_TRUE(harness.wait_for([&] { return harness.saw_command("reveal_main_window_command"); }));
        EXPECT_EQ(harness.page_call(shell, "main",
                                    "await window.__TOVALO__.window.create('session-3', { url: 'index.html' });"
                                    "return 'created';"),
                  "\"created\"");
        ASSERT_NE(shell.get_window("session-3"), nullptr);

        // Opened as the command opens it once the address passed its checks
        // by name; the view's own handler checks the address it goes to.
        native::models::WebPreviewRequest open;
        open.action = native::models::PreviewAction::Open;
        open.preview_id = std::string(kPreviewId);
        open.url = server.url("/page");
        open.bounds = native::models::PreviewBounds{0, 0, 300, 200};
        auto opened = native::execute(shell, "session-3", label, open);
        ASSERT_TRUE(opened) << opened.error().to_string();

        const json state_request{{"action", "state"}, {"previewId", kPreviewId}};
        json state;
        ASSERT_TRUE(harness.wait_for([&] {
            state = preview_call(harness, shell, "session-3", state_request);
            return state.contains("ok") && state["ok"].is_object() && !state["ok"]["error"].is_null();
        })) << state;
        EXPECT_EQ(state["ok"]["error"], "Invalid argument: Local network hosts cannot be previewed.");
        EXPECT_EQ(state["ok"]["isLoading"], false);
        EXPECT_EQ(state["ok"]["canGoBack"], false);
        EXPECT_TRUE(server.requests().empty());

        auto foreign = preview_call(harness, shell, "main", state_request);
        ASSERT_TRUE(foreign.contains("error")) << foreign;
        EXPECT_EQ(foreign["error"]["message"], "Access denied: Web preview belongs to another window.") << foreign;

        // The window's end closes its preview inside the window's destruction.
        ASSERT_TRUE(shell.get_window("session-3")->close());
        ASSERT_TRUE(harness.wait_for([&] { return shell.get_window("session-3") == nullptr; }));
        EXPECT_FALSE(native::registry::contains(label));

        // The main window may open the same preview again, and close it.
        ASSERT_TRUE(native::execute(shell, "main", label, open));
        EXPECT_EQ(preview_call(harness, shell, "main", {{"action", "close"}, {"previewId", kPreviewId}}),
                  json({{"ok", nullptr}}));
        EXPECT_FALSE(native::registry::contains(label));
    });
}

} // namespace
} // namespace tovalo::testing::shell

#endif
