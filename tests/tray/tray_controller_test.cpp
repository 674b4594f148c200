// The tray's controller on a scripted tray: the menu in the current language,
// what each item does, the status events that switch icon and label, and a
// shell without a tray.
#include "tray/tray_controller.hpp"

#include "commands/application/language.hpp"
#include "support/fake_shell.hpp"
#include "support/scripted_tray.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::tray {
namespace {

using commands::application::language::AppLanguage;
using commands::application::language::CurrentLanguage;
using tovalo::testing::FakeShell;
using tovalo::testing::ScriptedTrayHost;

using Pixel = std::array<std::uint8_t, 4>;
// The centre pixel that goes with Connected, as red, green, blue and alpha; kGrey goes with
// Disconnected and kRed with Error. The alpha of 255 also requires the middle of the icon to be
// fully opaque.
constexpr Pixel kTeal{0x14, 0xB8, 0xA6, 255};
constexpr Pixel kGrey{0x8A, 0x8F, 0x98, 255};
constexpr Pixel kRed{0xE5, 0x48, 0x4D, 255};

// Each test gets its own shell with a scripted tray already in it. A test changes the host or the
// windows as it needs, calls start(), and then drives the controller only through menu choices and
// shell events.
class TrayControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell = FakeShell::create(dir.path());
        host = std::make_shared<ScriptedTrayHost>();
        // TrayController::init is given nothing but the shell, so the host has to be managed there
        // before start(). The fixture keeps a pointer to the same host to read the menu and choose
        // items.
        shell->manage<platform::shell::TrayHost>(host);
    }

    // The language is managed before init because the menu is already labelled when init returns.
    // A failed init is recorded and gives null: a fatal ASSERT cannot be used in a function that
    // returns a value.
    std::shared_ptr<TrayController> start(AppLanguage language = AppLanguage::En) {
        shell->manage<CurrentLanguage>(std::make_shared<CurrentLanguage>(language));
        auto tray = TrayController::init(shell);
        EXPECT_TRUE(tray) << tray.error().to_string();
        return tray ? *tray : nullptr;
    }

    // Returns void because ASSERT_TRUE needs that. A fatal failure here leaves only this helper,
    // and the calling test goes on.
    void status_event(std::string_view payload_json) {
        ASSERT_TRUE(shell->emit_raw(kStatusEvent, payload_json));
    }

    // Gives the payloads in the order they were emitted, counted from the start of the test.
    // Nothing is cleared between calls, so a later expectation has to repeat the earlier payloads.
    std::vector<std::string> events_named(std::string_view name) const {
        std::vector<std::string> payloads;
        for (const auto& e : shell->emitted()) {
            if (e.event == name) payloads.push_back(e.payload_json);
        }
        return payloads;
    }

    // Declared first and so destroyed last: the folder outlives the shell that was created on its
    // path.
    tovalo::testing::TempDir dir;
    std::shared_ptr<FakeShell> shell;
    std::shared_ptr<ScriptedTrayHost> host;
};

TEST_F(TrayControllerTest, TheMenuHasItsThirteenEntriesInTheCurrentLanguage) {
    auto tray = start(AppLanguage::De);
    const auto menu = host->menu();
    // Fatal, because the loop below uses the menu's index on the 13 expected rows and a longer
    // menu would read past their end.
    ASSERT_EQ(menu.size(), 13u);
    const std::vector<std::tuple<std::string, std::string, bool>> expected = {
        {"tray-show-hide", "Tovalo anzeigen / ausblenden", true},
        {"", "", true},
        {"tray-connection-status", "Verbindung: Getrennt", false},
        {"tray-open-workspace", "Arbeitsbereich öffnen", true},
        {"tray-open-skills", "Skills öffnen", true},
        {"", "", true},
        {"tray-mobile", "Mobilverbindung", true},
        {"tray-runtime-diagnostics", "Laufzeit und Diagnose", true},
        {"tray-about", "Über Tovalo", true},
        {"", "", true},
        {"tray-disconnect-mobile", "Mobilgerät trennen", true},
        {"", "", true},
        {"tray-quit", "Beenden", true},
    };
    for (std::size_t i = 0; i < menu.size(); ++i) {
        EXPECT_EQ(menu[i].id, std::get<0>(expected[i])) << i;
        EXPECT_EQ(menu[i].text, std::get<1>(expected[i])) << i;
        // The flag of a separator is not compared, so the "true" in the rows with an empty id is
        // only a filler.
        if (!menu[i].is_separator()) {
            EXPECT_EQ(menu[i].enabled, std::get<2>(expected[i])) << i;
        }
    }
    // No status event has been sent yet, so this is the state a new controller starts in.
    EXPECT_EQ(host->icon_centre(), kGrey);
    EXPECT_EQ(tray->status(), TrayConnectionStatus::Disconnected);
}

TEST_F(TrayControllerTest, StatusEventsSwitchIconAndLabel) {
    auto tray = start();
    struct Case {
        std::string payload;
        std::string label;
        Pixel icon;
    };
    // Each row starts from the state the row before it left.
    const Case cases[] = {
        {R"({"status":"registered"})", "Connection: Connected", kTeal},
        {R"({"status":"reconnecting","reason":"x"})", "Connection: Disconnected", kGrey},
        {R"({"status":"auth_failed"})", "Connection: Error", kRed},
        {R"({"status":"resumed"})", "Connection: Connected", kTeal},
        {R"({"status":"disabled"})", "Connection: Disconnected", kGrey},
        {R"({"status":"error"})", "Connection: Error", kRed},
        {R"({"status":"connected"} )", "Connection: Connected", kTeal},
        // Nothing below changes anything.
        {R"({"status":"DISCONNECTED"})", "Connection: Connected", kTeal},
        {R"({"status":"Error"})", "Connection: Connected", kTeal},
        {R"({"status":"unknown"})", "Connection: Connected", kTeal},
        {R"({"state":"error"})", "Connection: Connected", kTeal},
        {R"({"status":2})", "Connection: Connected", kTeal},
        {R"("error")", "Connection: Connected", kTeal},
        {R"(["error"])", "Connection: Connected", kTeal},
        {R"(null)", "Connection: Connected", kTeal},
    };
    // The ignored payloads come after a connected row. One that was wrongly taken for an error, or
    // that fell back to Disconnected, would therefore change the label and the icon; after a
    // disconnected row such a fallback would go unseen.
    for (const auto& c : cases) {
        status_event(c.payload);
        EXPECT_EQ(host->item_text(kConnectionStatusId), c.label) << c.payload;
        EXPECT_EQ(host->icon_centre(), c.icon) << c.payload;
    }
    // Trailing text after the object: ignored, as the emitter would never send it.
    EXPECT_FALSE(status_from_payload(R"({"status":"error"} x)"));
    // A key given twice makes the payload unreadable, so neither the first nor the last value
    // wins.
    EXPECT_FALSE(status_from_payload(R"({"status":"error","status":"connected"})"));
    EXPECT_EQ(tray->status(), TrayConnectionStatus::Connected);
}

TEST_F(TrayControllerTest, ALanguageChangeRelabelsAndKeepsTheStatus) {
    auto tray = start();
    status_event(R"({"status":"connected"})");
    // update_language receives only the shell and takes the language from the state there, so the
    // new value must be set before the call.
    shell->try_state<CurrentLanguage>()->set(AppLanguage::Ja);
    ASSERT_TRUE(tray->update_language(*shell));
    EXPECT_EQ(host->item_text(kShowHideId), "Tovaloを表示 / 非表示");
    EXPECT_EQ(host->item_text(kAboutId), "Tovaloについて");
    EXPECT_EQ(host->item_text(kConnectionStatusId), "接続：接続済み");
    EXPECT_EQ(host->icon_centre(), kTeal);

    // A later status event speaks the new language too.
    status_event(R"({"status":"error"})");
    EXPECT_EQ(host->item_text(kConnectionStatusId), "接続：エラー");

    // Only the status line is made to fail, to see what becomes of the other items.
    host->fail_item_text(std::string(kConnectionStatusId), AppError::shell_error("gone"));
    shell->try_state<CurrentLanguage>()->set(AppLanguage::En);
    auto failed = tray->update_language(*shell);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Desktop shell error: gone");
    // The error is returned, yet Quit already has its English text: one item that cannot be
    // relabelled does not keep this one in the old language.
    EXPECT_EQ(host->item_text(kQuitId), "Quit");
}

TEST_F(TrayControllerTest, ItemsShowHideAndFocusTheMainWindow) {
    // The returned pointer is dropped at once and the items below still act, so the controller's
    // life must not depend on the caller holding it.
    start();
    host->choose(kShowHideId);
    EXPECT_TRUE(shell->emitted().empty()) << "no main window: nothing happens";

    auto main = shell->add_window("main");
    main->visible = true;
    host->choose(kShowHideId);
    EXPECT_FALSE(main->visible);
    host->choose(kShowHideId);
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    // The first choice finds the window visible and only hides it; the second finds it hidden,
    // shows it and then focuses it. The exact list also rules out extra calls.
    EXPECT_EQ(main->calls, (std::vector<std::string>{"hide", "show", "set_focus"}));
}

TEST_F(TrayControllerTest, RouteItemsShowTheWindowAndEmitTheirRoute) {
    start();
    // Without a main window the route still goes out.
    host->choose(kOpenSkillsId);
    // The payload is JSON text, so the quotation marks are part of the expected string.
    EXPECT_EQ(events_named(kOpenRouteEvent), (std::vector<std::string>{R"("/skills")"}));

    auto main = shell->add_window("main");
    for (auto id : {kOpenWorkspaceId, kMobileId, kRuntimeDiagnosticsId, kAboutId}) host->choose(id);
    EXPECT_EQ(events_named(kOpenRouteEvent),
              (std::vector<std::string>{R"("/skills")", R"("/")", R"("/settings#mobile")", R"("/settings#advanced")",
                                        R"("/about")"}));
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    for (const auto& e : shell->emitted()) EXPECT_EQ(e.label, "") << "to every window";

    host->choose(kDisconnectMobileId);
    // This event carries no data, which goes out as the JSON value null.
    EXPECT_EQ(events_named(kTerminateConnectionsEvent), (std::vector<std::string>{"null"}));

    // The status line and unknown ids do nothing.
    const auto before = shell->emitted().size();
    host->choose(kConnectionStatusId);
    host->choose("tray-nothing");
    EXPECT_EQ(shell->emitted().size(), before);
    // exited_with() is empty until an exit is asked for, so no item chosen so far has ended the
    // program. After Quit it holds the exit code 0.
    EXPECT_FALSE(shell->exited_with());

    host->choose(kQuitId);
    EXPECT_EQ(shell->exited_with(), 0);
}

TEST_F(TrayControllerTest, WithoutATrayInitFailsWithTheShellsError) {
    host->create_failure = AppError::shell_error("no StatusNotifierWatcher on the session bus");
    shell->manage<CurrentLanguage>(std::make_shared<CurrentLanguage>(AppLanguage::En));
    auto failed = TrayController::init(shell);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Desktop shell error: no StatusNotifierWatcher on the session bus");

    // The first shell had a host that failed to create its tray; this one manages neither a host
    // nor a language. Init must answer that with an error value as well.
    auto trayless = FakeShell::create(dir.path());
    auto none = TrayController::init(trayless);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), "SHELL_ERROR");
    // Status events still arrive harmlessly.
    EXPECT_TRUE(trayless->emit_raw(kStatusEvent, R"({"status":"connected"})"));
}

TEST_F(TrayControllerTest, TheThreeIconsAreOneFigureInThreeColours) {
    const auto connected = icon_for(TrayConnectionStatus::Connected);
    const auto disconnected = icon_for(TrayConnectionStatus::Disconnected);
    const auto error = icon_for(TrayConnectionStatus::Error);
    for (const auto* image : {&connected, &disconnected, &error}) {
        EXPECT_EQ(image->width, 32);
        EXPECT_EQ(image->height, 32);
        EXPECT_EQ(image->rgba.size(), 4096u);
    }
    // Walks the alpha bytes only: each pixel takes four bytes with alpha last, so the indexes are
    // 3, 7, 11 and so on up to 4095 (32 x 32 x 4 = 4096). Equal alpha everywhere means the same
    // outline, whatever the colours.
    for (std::size_t i = 3; i < 4096; i += 4) {
        EXPECT_EQ(connected.rgba[i], error.rgba[i]);
        EXPECT_EQ(connected.rgba[i], disconnected.rgba[i]);
    }
    EXPECT_EQ(connected.rgba[3], 0) << "transparent corner";
}

} // namespace
} // namespace tovalo::tray
