// The first reveal under the launch-minimised rule, and the 6-second fallback
// that shows the main window when its page never asked.
#include "commands/application/main_window.hpp"

#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "utils/statics/process_statics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace tovalo::commands::application {
namespace {

using namespace std::chrono_literals;
using ::tovalo::testing::eventually;
using ::tovalo::testing::FakeShell;

// The revealed flag and the background preferences belong to the process and outlive a test. They
// are reset before and after each one, so neither an earlier test nor a later one is affected by
// them. The base is written ::testing::Test because testing:: would find tovalo::testing here.
class MainWindowRevealTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_main_window_revealed_for_tests();
        utils::statics::reset_bg_prefs_for_tests();
        shell = FakeShell::create(dir.path());
    }
    void TearDown() override {
        reset_main_window_revealed_for_tests();
        utils::statics::reset_bg_prefs_for_tests();
    }

    // The label only says which window the call comes from. That window need not exist on the
    // shell: no test here adds "session-1".
    ipc::CommandContext from(std::string label) {
        ipc::CommandContext ctx;
        ctx.shell = shell;
        ctx.window_label = std::move(label);
        return ctx;
    }

    // Starts the fallback on a runtime with a manual clock and lets its 6 seconds pass.
    // The fallback holds a share of the shell until it ends, so its end shows as
    // that share being given back; the checks after it need the task finished,
    // not merely woken.
    void run_fallback_to_the_end() {
        // Counted before the task starts, so shares already held by a test's own contexts are
        // included. Code that takes or drops a share of the shell during this helper would upset
        // the comparison at its end.
        const auto holders = shell.use_count();
        spawn_main_window_reveal_fallback(shell, &rt);
        // The clock may move only once the task is asleep. Time that passes earlier would not
        // count towards its delay, and it would then wait for an advance that never comes.
        ASSERT_TRUE(eventually([&] { return rt.manual_sleepers() == 1; }));
        clock->advance(kRevealFallbackDelay - 1ms);
        EXPECT_TRUE(::tovalo::testing::still_asleep_within(rt, 1ms)) << "woke before 6 seconds";
        clock->advance(1ms);
        // A failed ASSERT leaves only this helper, and the calling test goes on with its own
        // checks.
        ASSERT_TRUE(eventually([&] { return shell.use_count() == holders; })) << "the fallback did not end";
    }

    // The order of the members matters. The runtime is built from the clock, so the clock comes
    // before it, and being last it is destroyed first, while the clock, the shell and the folder
    // still exist.
    tovalo::testing::TempDir dir;
    std::shared_ptr<FakeShell> shell;
    std::shared_ptr<platform::async::ManualClock> clock = std::make_shared<platform::async::ManualClock>();
    platform::async::Runtime rt{platform::async::Runtime::Options{2, 2, clock}};
};

TEST_F(MainWindowRevealTest, FallbackShowsTheWindowWhenThePageNeverAsked) {
    auto main = shell->add_window("main");
    platform::log::capture_start();
    run_fallback_to_the_end();
    EXPECT_EQ(main->calls, std::vector<std::string>{"show"});
    EXPECT_NE(platform::log::capture_take().find("The page did not show the main window in time; showing it now"),
              std::string::npos);
    // The fallback's reveal was the first: the page's later reveal does nothing.
    auto ctx = from("main");
    EXPECT_EQ(reveal_main_window_command(ctx).json, "null");
    EXPECT_EQ(main->calls, std::vector<std::string>{"show"});
}

// The page's reveal has set the flag before the fallback starts, so the fallback wakes, finds
// nothing to do and neither shows the window again nor logs.
TEST_F(MainWindowRevealTest, FallbackStaysQuietAfterThePageRevealed) {
    auto main = shell->add_window("main");
    auto ctx = from("main");
    reveal_main_window_command(ctx);
    platform::log::capture_start();
    run_fallback_to_the_end();
    EXPECT_EQ(main->calls, std::vector<std::string>{"show"});
    EXPECT_EQ(platform::log::capture_take().find("did not show the main window"), std::string::npos);
}

// A reveal from a session window is answered like any other but must not set the flag. If it did,
// the fallback would take the main window for revealed and leave it hidden.
TEST_F(MainWindowRevealTest, SessionRevealLeavesTheFallbackToShowTheWindow) {
    auto main = shell->add_window("main");
    auto session = from("session-1");
    EXPECT_EQ(reveal_main_window_command(session).json, "null");
    EXPECT_TRUE(main->calls.empty());
    run_fallback_to_the_end();
    EXPECT_EQ(main->calls, std::vector<std::string>{"show"});
}

TEST_F(MainWindowRevealTest, FallbackWithoutAMainWindowEndsSilently) {
    platform::log::capture_start();
    run_fallback_to_the_end();
    EXPECT_EQ(platform::log::capture_take().find("did not show the main window"), std::string::npos);
}

// With both preferences set, the page's reveal counts as done without showing anything, and the
// fallback respects that.
TEST_F(MainWindowRevealTest, LaunchMinimisedWithBackgroundRunningKeepsTheWindowHidden) {
    auto main = shell->add_window("main");
    utils::statics::BgPrefs prefs;
    prefs.background_run_enabled = true;
    prefs.launch_minimized = true;
    ASSERT_TRUE(utils::statics::bg_prefs_init(prefs));

    auto ctx = from("main");
    EXPECT_EQ(reveal_main_window_command(ctx).json, "null");
    run_fallback_to_the_end();
    EXPECT_TRUE(main->calls.empty());
    // The page's reveal set the flag: later preferences change nothing for it.
    utils::statics::bg_prefs_update(utils::statics::BgPrefs{});
    EXPECT_EQ(reveal_main_window_command(ctx).json, "null");
    EXPECT_TRUE(main->calls.empty());
    // Focusing always shows.
    EXPECT_EQ(focus_main_window_command(ctx).json, "null");
    EXPECT_EQ(main->calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
}

// Unlike the page's reveal, the fallback does not use up the first reveal when the rule keeps the
// window hidden. Once the default preferences lift the rule, the page can still show the window.
TEST_F(MainWindowRevealTest, FallbackUnderTheRuleLeavesTheFlagForThePage) {
    auto main = shell->add_window("main");
    utils::statics::BgPrefs prefs;
    prefs.background_run_enabled = true;
    prefs.launch_minimized = true;
    ASSERT_TRUE(utils::statics::bg_prefs_init(prefs));
    run_fallback_to_the_end();
    EXPECT_TRUE(main->calls.empty());
    utils::statics::bg_prefs_update(utils::statics::BgPrefs{});
    auto ctx = from("main");
    reveal_main_window_command(ctx);
    EXPECT_EQ(main->calls, std::vector<std::string>{"show"});
}

// Hiding needs both preferences; launch_minimized alone still shows the window. Preferences that
// were never loaded are covered by the tests that skip bg_prefs_init, such as the first one.
TEST_F(MainWindowRevealTest, LaunchMinimisedAloneOrUnloadedPreferencesShowTheWindow) {
    auto main = shell->add_window("main");
    utils::statics::BgPrefs prefs;
    prefs.launch_minimized = true;
    ASSERT_TRUE(utils::statics::bg_prefs_init(prefs));
    auto ctx = from("main");
    reveal_main_window_command(ctx);
    EXPECT_EQ(main->calls, std::vector<std::string>{"show"});
}

TEST_F(MainWindowRevealTest, DatabasePathIsTheLocalDataFolderWithTheFileName) {
    auto ctx = from("session-1");
    auto answer = get_database_path_command(ctx);
    ASSERT_TRUE(answer.ok);
    // The answer is parsed before comparing because the path is a JSON string, in which
    // backslashes are escaped.
    EXPECT_EQ(nlohmann::json::parse(answer.json), (shell->directories().local_data / "appdata.db").string());
}

} // namespace
} // namespace tovalo::commands::application
