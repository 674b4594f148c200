// The main window's background: the colour rules, the start-up painting with
// its theme defaults and 3-second limit, and the command as the page calls it.
#include "commands/application/window_background.hpp"

#include "commands/application/settings_command_test.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/post.hpp>

#include <future>

namespace tovalo::commands::application::window_background {
namespace {

using namespace std::chrono_literals;
using platform::shell::IpcJsonBody;
using platform::shell::Rgba;
using platform::shell::WindowTheme;
using tovalo::testing::FakeShell;

// Each pair of hex digits is one channel, in either letter case: 1a, 2B and 3c give 26, 43 and 60.
// The alpha value is not part of the text and is 255 in every accepted colour.
TEST(WindowBackgroundTest, OnlyHashAndSixHexDigitsAreAColour) {
    EXPECT_EQ(parse_color("#1a2B3c"), (Rgba{26, 43, 60, 255}));
    EXPECT_EQ(parse_color("#000000"), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(parse_color("#FFffFF"), (Rgba{255, 255, 255, 255}));
    // "#-12345" has the right length but a sign, which a general number parser might accept. The
    // last literal is split in two because a hex escape takes in all hex digits that follow it,
    // and 2345 would become part of it.
    for (std::string_view refused : {"#abc", "1a2b3c", "#1a2b3c80", " #1a2b3c", "#1a2b3c ", "#1a2b3g", "", "#",
                                     "##1a2b3", "#1a2b3", "#-12345", "#\xef\xbc\x91" "2345"}) {
        EXPECT_FALSE(parse_color(refused)) << refused;
    }
}

class WindowBackgroundStoreTest : public testing::SettingsCommandTest {
protected:
    // A missing answer is recorded as a failure and replaced by an empty one, so the calling test
    // can go on reading its members.
    platform::shell::IpcAnswer call(std::string_view label, const nlohmann::json& color) {
        auto answer = shell->call(label, "set_window_background_color_command",
                                  IpcJsonBody{nlohmann::json{{"color", color}}.dump()});
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(platform::shell::IpcAnswer{});
    }

    std::optional<std::string> stored() { return MUST(settings->get_setting(kSettingKey)); }
};

// The row keeps the mixed case as it was sent, while the window gets the parsed colour. Refused
// colours are stopped before both steps, so row and background are still the old ones at the end.
TEST_F(WindowBackgroundStoreTest, TheMainWindowStoresAsSentAndPaints) {
    auto answer = call("main", "#1a2B3c");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(stored(), "#1a2B3c");
    EXPECT_EQ(main->background, (Rgba{26, 43, 60, 255}));

    for (std::string_view refused : {"#abc", "1a2b3c", "#1a2b3c80", " #1a2b3c", "#1a2b3g"}) {
        auto error = call("main", refused);
        EXPECT_FALSE(error.ok) << refused;
        const auto body = nlohmann::json::parse(error.json);
        EXPECT_EQ(body["code"], "VALIDATION_ERROR") << refused;
        EXPECT_EQ(body["message"], "Validation error: The window background color must be #RRGGBB") << refused;
    }
    EXPECT_EQ(stored(), "#1a2B3c");
    EXPECT_EQ(main->background, (Rgba{26, 43, 60, 255}));
}

TEST_F(WindowBackgroundStoreTest, ASessionWindowGetsNullAndChangesNothing) {
    // The label is checked before the colour: even "#abc" and "red", which are errors from the
    // main window, get a plain null here.
    for (std::string_view color : {"#1a2b3c", "#abc", "red"}) {
        auto answer = call("session-1", color);
        EXPECT_TRUE(answer.ok) << color;
        EXPECT_EQ(answer.json, "null") << color;
    }
    EXPECT_FALSE(stored());
    EXPECT_FALSE(main->background);
    EXPECT_FALSE(shell->fake_window("session-1")->background);
}

// Storing comes before painting. A failed write ends the command, so the window never shows a
// colour that the next start would not find.
TEST_F(WindowBackgroundStoreTest, AFailedWriteIsAnsweredAndNothingIsPainted) {
    exec("DROP TABLE app_settings");
    auto answer = call("main", "#102030");
    EXPECT_FALSE(answer.ok);
    const auto body = nlohmann::json::parse(answer.json);
    EXPECT_EQ(body["code"], "DATABASE_ERROR");
    EXPECT_TRUE(body["message"].get<std::string>().starts_with("Database error: Failed to set app setting: ")) << body;
    EXPECT_FALSE(main->background);
}

// By the time of painting the colour is already stored, so the command still succeeds and the
// failure is left to the log.
TEST_F(WindowBackgroundStoreTest, AFailedPaintIsOnlyLogged) {
    main->background_failure = AppError::shell_error("no surface");
    platform::log::capture_start();
    auto answer = call("main", "#102030");
    const auto logged = platform::log::capture_take();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(stored(), "#102030");
    EXPECT_NE(logged.find("Could not set the main window background color: Desktop shell error: no surface"),
              std::string::npos)
        << logged;
}

// A stored value that is no valid colour is treated like a missing one: "#12345" is a digit short
// and "#abcdefg" too long. The theme then picks the default, and a theme that cannot be read
// counts as light.
TEST_F(WindowBackgroundStoreTest, StartUpPaintsTheStoredColourOrTheThemeDefault) {
    struct Case {
        std::optional<std::string> stored;
        std::optional<WindowTheme> theme; // none: the query fails
        Rgba expected;
    };
    const Case cases[] = {
        {std::nullopt, WindowTheme::Dark, kDarkDefault},
        {std::nullopt, WindowTheme::Light, kLightDefault},
        {std::nullopt, std::nullopt, kLightDefault},
        {"#12345", WindowTheme::Dark, kDarkDefault},
        {"#abcdefg", WindowTheme::Light, kLightDefault},
        {"#A0b0C0", WindowTheme::Dark, Rgba{0xA0, 0xB0, 0xC0, 255}},
    };
    for (const auto& c : cases) {
        if (c.stored) {
            MUST(settings->set_setting(kSettingKey, *c.stored));
        } else {
            // The rows share one table, so a colour stored by an earlier row has to be removed.
            MUST(settings->delete_setting(kSettingKey));
        }
        // For the failing query the theme itself is set to dark. Code that overlooked the failure
        // would then paint the dark default and miss the expected light one.
        main->current_theme = c.theme.value_or(WindowTheme::Dark);
        main->theme_failure.reset();
        if (!c.theme) main->theme_failure = AppError::shell_error("no theme");
        // Cleared so that the colour painted for the previous row cannot satisfy the check when
        // nothing is painted.
        main->background.reset();
        apply_stored_window_background(shell);
        EXPECT_EQ(main->background, c.expected) << c.stored.value_or("none");
    }
    // The table compares these constants only with themselves, so their actual values are pinned
    // here.
    EXPECT_EQ(kDarkDefault, (Rgba{0x02, 0x0E, 0x10, 255}));
    EXPECT_EQ(kLightDefault, (Rgba{0xF4, 0xF0, 0xE8, 255}));
}

// Without a repository the theme default is painted, as if nothing were stored. Without a main
// window the function just returns and does not turn to the session window instead.
TEST_F(WindowBackgroundStoreTest, StartUpWithoutRepositoryOrMainWindow) {
    auto bare = FakeShell::create(dir_.path());
    auto bare_main = bare->add_window("main");
    bare_main->current_theme = WindowTheme::Dark;
    apply_stored_window_background(bare);
    EXPECT_EQ(bare_main->background, kDarkDefault);

    auto windowless = FakeShell::create(dir_.path());
    auto session = windowless->add_window("session-1");
    windowless->manage<db_utils::SettingsRepository>(settings);
    apply_stored_window_background(windowless);
    EXPECT_FALSE(session->background);
}

TEST_F(WindowBackgroundStoreTest, ASlowDatabaseGivesTheThemeDefault) {
    MUST(settings->set_setting(kSettingKey, "#010203"));
    // One blocking thread, held: the read cannot start within the limit.
    platform::async::Runtime rt(platform::async::Runtime::Options{1, 1, nullptr});
    std::promise<void> release;
    // The job on the pool waits on its own copy of the shared future, so it holds the only
    // blocking thread until set_value is called below.
    auto held = release.get_future().share();
    boost::asio::post(rt.blocking_pool(), [held] { held.wait(); });
    main->current_theme = WindowTheme::Dark;
    // The read never starts before the end of the test: returning at all is the limit.
    apply_stored_window_background(shell, &rt, 200ms);
    // The stored #010203 would be painted if the read had been waited for; the dark default shows
    // that the 200 ms limit ended the wait.
    EXPECT_EQ(main->background, kDarkDefault);
    // The read that lost the race still runs: let it end before the runtime.
    release.set_value();
    rt.shutdown();
}

} // namespace
} // namespace tovalo::commands::application::window_background
