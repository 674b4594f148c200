// The tray, the notification and the theme on a private session bus with the
// desktop's side played by tests/fakes/desktop_bus: the menu the panel sees,
// clicks on it, icon and label changes, a missing watcher, a notification
// reaching the daemon, and the colour scheme of the settings portal.
#if defined(TOVALO_SHELL_TESTS_WITH_APP)

#include "commands/application/language.hpp"
#include "commands/application/window_background.hpp"
#include "platform/shell/gtk/desktop_bus_fake.hpp"
#include "platform/shell/gtk/shell_harness.hpp"
#include "tray/tray_controller.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::testing::shell {
namespace {

using commands::application::language::AppLanguage;
using commands::application::language::CurrentLanguage;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> labels_of(const json& layout) {
    std::vector<std::string> labels;
    for (const auto& item : layout["items"]) labels.push_back(item["label"]);
    return labels;
}

// ARGB as the panel reads it.
const json kGrey = {255, 0x8A, 0x8F, 0x98};
const json kTeal = {255, 0x14, 0xB8, 0xA6};

TEST(TrayOnTheSessionBus, RegistersActsAndFollowsStatusAndLanguage) {
    ShellHarness harness;
    std::vector<std::optional<int>> exit_codes;
    harness.setup.handlers.on_exit_requested = [&](const std::shared_ptr<Shell>&,
                                                   platform::shell::ExitRequest& request) {
        exit_codes.push_back(request.code());
        // The tray's quit is held here; the harness's own exit goes through.
        if (exit_codes.size() == 1) request.prevent();
    };
    const int status = harness.run([&](Shell& shell) {
        DesktopBusFake panel({"--watcher"});
        ASSERT_TRUE(panel.ready());
        ASSERT_TRUE(harness.wait_for([&] { return window_visible(shell, "main"); }));
        shell.manage<CurrentLanguage>(std::make_shared<CurrentLanguage>(AppLanguage::En));
        auto tray = tray::TrayController::init(shell.shared_shell());
        ASSERT_TRUE(tray) << tray.error().to_string();
        auto registered = panel.next("registered");
        ASSERT_TRUE(registered);
        EXPECT_TRUE(registered->at("service").get<std::string>().starts_with("org.kde.StatusNotifierItem-"));

        auto layout = panel.ask_until({{"cmd", "layout"}}, "layout",
                                      [](const json& l) { return l["items"].size() == 13; });
        ASSERT_TRUE(layout) << json(panel.lines()).dump();
        EXPECT_EQ(labels_of(*layout),
                  (std::vector<std::string>{"Show / Hide Tovalo", "", "Connection: Disconnected", "Open Workspace",
                                            "Open Skills", "", "Mobile Connection", "Runtime & Diagnostics",
                                            "About Tovalo", "", "Disconnect Mobile", "", "Quit"}));
        for (std::size_t i : {1u, 5u, 9u, 11u}) EXPECT_EQ((*layout)["items"][i]["type"], "separator") << i;
        EXPECT_EQ((*layout)["items"][2]["enabled"], false);
        EXPECT_EQ((*layout)["items"][0]["enabled"], true);

        panel.send({{"cmd", "icon"}});
        auto icon = panel.next("icon");
        ASSERT_TRUE(icon);
        EXPECT_EQ((*icon)["width"], 32);
        EXPECT_EQ((*icon)["height"], 32);
        EXPECT_EQ((*icon)["bytes"], 4096);
        EXPECT_EQ((*icon)["centre"], kGrey);

        // A status event from a worker thread switches icon and label.
        std::thread([&shell] { (void)shell.emit("device-link-status", json{{"status", "resumed"}}); }).detach();
        ASSERT_TRUE(panel.next("new-icon"));
        auto teal = panel.ask_until({{"cmd", "icon"}}, "icon", [](const json& i) { return i["centre"] == kTeal; });
        EXPECT_TRUE(teal);
        auto connected = panel.ask_until({{"cmd", "layout"}}, "layout", [](const json& l) {
            return l["items"][2]["label"] == "Connection: Connected";
        });
        EXPECT_TRUE(connected);

        // A new language relabels every item and keeps the status.
        shell.try_state<CurrentLanguage>()->set(AppLanguage::De);
        ASSERT_TRUE((*tray)->update_language(shell));
        auto german = panel.ask_until({{"cmd", "layout"}}, "layout",
                                      [](const json& l) { return l["items"][12]["label"] == "Beenden"; });
        ASSERT_TRUE(german);
        EXPECT_EQ(labels_of(*german),
                  (std::vector<std::string>{"Tovalo anzeigen / ausblenden", "", "Verbindung: Verbunden",
                                            "Arbeitsbereich öffnen", "Skills öffnen", "", "Mobilverbindung",
                                            "Laufzeit und Diagnose", "Über Tovalo", "", "Mobilgerät trennen", "",
                                            "Beenden"}));

        // Clicks.
        std::vector<std::string> routes;
        int terminations = 0;
        auto route_id = shell.listen("tray-open-route", [&](std::string_view p) { routes.emplace_back(p); });
        auto terminate_id = shell.listen("terminate-connections", [&](std::string_view p) {
            EXPECT_EQ(p, "null");
            ++terminations;
        });
        auto click = [&](std::size_t index) {
            panel.send({{"cmd", "click"}, {"index", index}});
            auto clicked = panel.next("clicked");
            ASSERT_TRUE(clicked);
            EXPECT_EQ((*clicked)["ok"], true) << *clicked;
        };
        click(0);
        EXPECT_TRUE(harness.wait_for([&] { return !window_visible(shell, "main"); }));
        click(0);
        EXPECT_TRUE(harness.wait_for([&] { return window_visible(shell, "main"); }));
        ASSERT_TRUE(shell.get_window("main")->hide());
        for (std::size_t index : {3u, 4u, 6u, 7u, 8u}) click(index);
        EXPECT_TRUE(harness.wait_for([&] { return routes.size() == 5; }));
        EXPECT_EQ(routes, (std::vector<std::string>{R"("/")", R"("/skills")", R"("/settings#mobile")",
                                                    R"("/settings#advanced")", R"("/about")"}));
        EXPECT_TRUE(window_visible(shell, "main")) << "a route shows the main window";
        click(10);
        EXPECT_TRUE(harness.wait_for([&] { return terminations == 1; }));
        click(12);
        EXPECT_TRUE(harness.wait_for([&] { return !exit_codes.empty(); }));
        ASSERT_EQ(exit_codes.size(), 1u);
        EXPECT_EQ(exit_codes[0], 0);
        shell.unlisten(route_id);
        shell.unlisten(terminate_id);
    });
    EXPECT_EQ(status, 0);
}

TEST(TrayOnTheSessionBus, WithoutAWatcherInitFailsAndTheShellGoesOn) {
    ShellHarness harness;
    harness.run([&](Shell& shell) {
        ASSERT_TRUE(harness.wait_for([&] { return window_visible(shell, "main"); }));
        shell.manage<CurrentLanguage>(std::make_shared<CurrentLanguage>(AppLanguage::En));
        auto tray = tray::TrayController::init(shell.shared_shell());
        ASSERT_FALSE(tray);
        EXPECT_EQ(tray.error().to_string(),
                  "Desktop shell error: no StatusNotifierWatcher is running on the session bus");
        auto echoed = harness.page_call(shell, "main", "return await window.__TOVALO__.invoke('echo_command', {a: 1});");
        EXPECT_EQ(echoed, R"({"a":1})");
    });
}

TEST(TrayOnTheSessionBus, TheHiddenWindowNotificationReachesTheDaemon) {
    ShellHarness harness;
    harness.run([&](Shell& shell) {
        DesktopBusFake daemon({"--notifications"});
        ASSERT_TRUE(daemon.ready());
        shell.manage<CurrentLanguage>(std::make_shared<CurrentLanguage>(AppLanguage::Fr));
        const auto& texts = commands::application::language::messages(shell);
        ASSERT_TRUE(shell.show_notification(texts.hidden_notification_title, texts.hidden_notification_body));
        auto shown = daemon.next("notify");
        ASSERT_TRUE(shown) << json(daemon.lines()).dump();
        EXPECT_EQ((*shown)["summary"], "Tovalo est toujours en cours d\u2019ex\u00e9cution");
        EXPECT_EQ((*shown)["body"], std::string(texts.hidden_notification_body));
    });
}

// The daemon leaves the bus after the shell that notified it has ended (a
// desktop restarting, or the next test ending its own daemon). GLib's
// notification backend, kept by its notifications alone once the application
// was gone, then freed them over and over until the stack overflowed.
TEST(TrayOnTheSessionBus, TheDaemonMayLeaveAfterTheShellThatNotifiedItEnded) {
    std::optional<DesktopBusFake> daemon;
    daemon.emplace(std::vector<std::string>{"--notifications"});
    ASSERT_TRUE(daemon->ready());
    {
        ShellHarness harness;
        harness.run([&](Shell& shell) {
            ASSERT_TRUE(shell.show_notification("Tovalo", "still running"));
            ASSERT_TRUE(daemon->next("notify"));
            // The daemon's answer reaches GLib: the backend now keeps the notification.
            ShellHarness::settle(500ms);
        });
    }
    // Waits until the name has left the bus; the loop then hears of it.
    daemon.reset();
    ShellHarness::settle(1s);
    // The notifications of a later shell still reach a new daemon.
    DesktopBusFake next_daemon({"--notifications"});
    ASSERT_TRUE(next_daemon.ready());
    ShellHarness harness;
    harness.run([&](Shell& shell) {
        ASSERT_TRUE(shell.show_notification("Tovalo", "again"));
        auto shown = next_daemon.next("notify");
        ASSERT_TRUE(shown);
        EXPECT_EQ((*shown)["body"], "again");
    });
}

TEST(TrayOnTheSessionBus, TheSettingsPortalDecidesTheTheme) {
    struct Case {
        std::vector<std::string> args; // empty: no portal
        platform::shell::WindowTheme theme;
    };
    const Case cases[] = {
        {{"--portal-color-scheme", "1"}, platform::shell::WindowTheme::Dark},
        {{"--portal-color-scheme", "2"}, platform::shell::WindowTheme::Light},
        // No preference and no portal: GTK's own setting, light here.
        {{"--portal-color-scheme", "0"}, platform::shell::WindowTheme::Light},
        {{}, platform::shell::WindowTheme::Light},
    };
    for (const auto& c : cases) {
        ShellHarness harness;
        harness.run([&](Shell& shell) {
            std::optional<DesktopBusFake> portal;
            if (!c.args.empty()) {
                portal.emplace(c.args);
                ASSERT_TRUE(portal->ready());
            }
            auto theme = shell.get_window("main")->theme();
            ASSERT_TRUE(theme) << theme.error().to_string();
            EXPECT_EQ(*theme, c.theme) << (c.args.empty() ? "no portal" : c.args[1]);
            // With nothing stored the start paints the theme's colour; no failure is logged.
            commands::application::window_background::apply_stored_window_background(shell.shared_shell());
        });
    }
}

} // namespace
} // namespace tovalo::testing::shell

#endif
