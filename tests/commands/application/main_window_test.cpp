/*
 * Runs the focus and reveal commands directly on a fake shell, without the dispatcher, and reads
 * their effect from the calls recorded by the fake window. A context carries the shell and the
 * label of the calling window. That label decides whether a reveal counts, while focusing works
 * from a session window too. The revealed flag is shared by the whole process, so the reveal test
 * resets it before and after.
 */
#include "commands/application/main_window.hpp"

#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::commands::application {
namespace {

using ::tovalo::testing::FakeShell;

ipc::CommandContext context_for(const std::shared_ptr<FakeShell>& shell, std::string label) {
    ipc::CommandContext ctx;
    ctx.shell = shell;
    ctx.window_label = std::move(label);
    return ctx;
}

TEST(FocusMainWindow, ShowsRestoresAndFocusesOrReportsAMissingWindow) {
    tovalo::testing::TempDir dir;
    auto shell = FakeShell::create(dir.path());
    auto ctx = context_for(shell, "session-1");

    auto missing = focus_main_window_command(ctx);
    EXPECT_FALSE(missing.ok);
    auto error = nlohmann::json::parse(missing.json);
    EXPECT_EQ(error["code"], "NOT_FOUND_ERROR");
    EXPECT_EQ(error["message"], "Not found: The main window is not open.");

    // The same context now succeeds, so the window is looked up at each call.
    auto main = shell->add_window("main");
    main->minimized = true;
    auto answer = focus_main_window_command(ctx);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(main->calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
}

TEST(RevealMainWindow, OnlyTheFirstRevealFromMainShowsTheWindow) {
    reset_main_window_revealed_for_tests();
    tovalo::testing::TempDir dir;
    auto shell = FakeShell::create(dir.path());
    auto main = shell->add_window("main");

    auto from_session = context_for(shell, "session-1");
    EXPECT_EQ(reveal_main_window_command(from_session).json, "null");
    EXPECT_TRUE(main->calls.empty());

    auto from_main = context_for(shell, "main");
    EXPECT_EQ(reveal_main_window_command(from_main).json, "null");
    // The repeated reveal is answered like the first; only the single "show" below tells them
    // apart.
    EXPECT_EQ(reveal_main_window_command(from_main).json, "null");
    EXPECT_EQ(main->calls, std::vector<std::string>{"show"});
    EXPECT_TRUE(main->visible);
    reset_main_window_revealed_for_tests();
}

} // namespace
} // namespace tovalo::commands::application
