// The command of a command row as shown, with the project directory and the
// home directory shortened.
#include "chat/presentation/syntax/shell/command_text/display_command.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::chat::presentation::syntax::shell::command_text {
namespace {

const std::optional<std::string> kRoot = "/p";
const std::optional<std::string> kHome = "/home/u";

TEST(DisplayShellCommand, ProjectAndHomePathsAreShortened) {
    struct Case {
        const char* command;
        const char* shown;
    };
    const Case cases[] = {
        {"ls /p/src", "ls src"},
        {"ls /p", "ls ."},
        {"ls /p/", "ls ./"},
        {"cat '/p/a.txt'", "cat 'a.txt'"},
        {"ls /p2/x", "ls /p2/x"},
        {"x=/p/y", "x=y"},
        {"cd /p && ls /p/src", "ls src"},
        {"cd '/p/' ; make", "make"},
        {"  cd \"/p\"&&make /p/x", "make x"},
        {"cd /p/web && npm test", "cd web && npm test"},
        {"cd '/p/web' && npm test", "cd 'web' && npm test"},
        {"npm run build && cd /p/web", "npm run build && cd /p/web"},
        {"cd /p", "cd /p"},
        {"cd /p/sub && make /p/x", "cd sub && make /p/x"},  // the root is not replaced elsewhere
        {"pushd /p/x", "pushd /p/x"},
        {"ls /home/u/notes", "ls ~/notes"},
        {"ls /home/u", "ls ~"},
        {"cd /p/web && cat /home/u/.rc", "cd web && cat ~/.rc"},
        {"grep x /p/a /p/b|wc", "grep x a b|wc"},
        {"echo /p/ && x", "echo ./ && x"},     // nothing after the separator: the root becomes "."
        {"echo \"/p/\"", "echo \"./\""},
        {"echo (/p)", "echo (.)"},
        {"cp /p/a.txt /p\\b.txt", "cp a.txt b.txt"},
        {"echo x/p/y", "echo x/p/y"},
        {"abcd /p/x", "abcd x"},  // "cd" inside a word is no change of directory
    };
    for (const auto& c : cases) EXPECT_EQ(display_shell_command(c.command, kRoot, kHome), c.shown) << c.command;
}

TEST(DisplayShellCommand, RootsAreTrimmedAndBlankRootsIgnored) {
    EXPECT_EQ(display_shell_command("ls /p/src /home/u/x", std::nullopt, kHome), "ls /p/src ~/x");
    EXPECT_EQ(display_shell_command("ls /p/src", std::string(" /p// "), std::string("  ")), "ls src");
    EXPECT_EQ(display_shell_command("ls /p/src", std::string("/"), std::nullopt), "ls /p/src");
    EXPECT_EQ(display_shell_command("ls C:\\p\\src", std::string("C:\\p\\"), std::nullopt), "ls src");
}

TEST(ReplaceRoot, AnOccurrenceRightAfterAnotherSeesWhatThatOneBecame) {
    // After a replacement the replacement character stands before the next
    // occurrence, and "." starts no token.
    EXPECT_EQ(replace_root("'x''x'", "'x'", '.', false), ".'x'");
    // After an unchanged occurrence its own last character does, and "'" does.
    EXPECT_EQ(replace_root("a'x''x'", "'x'", '.', false), "a'x'.");
    // After a removal the removed separator does.
    EXPECT_EQ(replace_root("/p//p", "/p", '.', true), "/p");
    EXPECT_EQ(replace_root("x", "", '.', true), "x");
}

} // namespace
} // namespace tovalo::chat::presentation::syntax::shell::command_text
