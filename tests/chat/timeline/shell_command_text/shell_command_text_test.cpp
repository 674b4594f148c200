// The words of a command line and the command a shell wrapper runs.
#include "chat/timeline/shell_command_text/shell_command_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::timeline::shell_command_text {
namespace {

using Words = std::vector<std::string>;

// Checks the path from a command line to the command that a shell wrapper runs. Text is split into
// words, the first shell word is found by its base name, its kind decides which flags count, and
// the word after the flag is the command. The kind also decides whether backslash escapes inside
// double quotes are read. A command line without a shell, a flag or a word after it has no logical
// command.
TEST(ShellCommandText, SplitsAtWhiteSpaceOutsideQuotes) {
    EXPECT_EQ(split_shell_command_text_with_options(R"(echo "a b" 'c d')", false), (Words{"echo", "a b", "c d"}));
    // Quotes do not end a word: a, "b c" and d join into one.
    EXPECT_EQ(split_shell_command_text_with_options(R"(a"b c"d)", false), (Words{"ab cd"}));
    // Empty quoted parts yield no word, so word positions can differ from those a real shell would
    // count.
    EXPECT_EQ(split_shell_command_text_with_options(R"(x "" '' y)", false), (Words{"x", "y"}));
    EXPECT_EQ(split_shell_command_text_with_options(R"(say "it's" 'a "q"')", false), (Words{"say", "it's", "a \"q\""}));
    // No-break and em spaces separate words too, not just ASCII white space.
    EXPECT_EQ(split_shell_command_text_with_options("  a\u00A0\u2003b  ", false), (Words{"a", "b"}));
    EXPECT_EQ(split_shell_command_text_with_options(R"(a 'unterminated b)", false), (Words{"a", "unterminated b"}));
    // Outside quotes a backslash is an ordinary character and does not protect the space after it.
    EXPECT_EQ(split_shell_command_text_with_options(R"(a\ b)", false), (Words{"a\\", "b"}));
}

TEST(ShellCommandText, EscapesInsideDoubleQuotesOnlyWhenAsked) {
    const char* text = R"(echo "a \"b\" \n \$x \\ \`")";
    // The backslash goes before a double quote, dollar sign, backslash or backtick. Before n it
    // stays, so \n remains two characters.
    EXPECT_EQ(split_shell_command_text_with_options(text, true), (Words{"echo", R"(a "b" \n $x \ `)"}));
    // Without escapes the backslash stays and the quote after it closes the part.
    EXPECT_EQ(split_shell_command_text_with_options(R"(echo "a \"b c")", false), (Words{"echo", "a \\b", "c"}));
    // With nothing after it to escape, the final backslash is kept, and the open quote ends with
    // the text.
    EXPECT_EQ(split_shell_command_text_with_options("\"end\\", true), (Words{"end\\"}));
    // A backslash before another character is kept and that character is read normally.
    EXPECT_EQ(split_shell_command_text_with_options(R"("a\"")", true), (Words{"a\""}));
    EXPECT_EQ(split_shell_command_text_with_options(R"("a\'b")", true), (Words{"a\\'b"}));
}

TEST(ShellCommandText, ShellKindsByBaseName) {
    struct Case {
        const char* word;
        std::optional<ShellCommandKind> kind;
    };
    // The base name follows the last slash or backslash, is compared without regard to case and
    // loses ".exe" even when repeated. "bash/" has an empty base name and so no kind.
    const Case cases[] = {
        {"/usr/bin/BASH", ShellCommandKind::Posix},
        {"zsh", ShellCommandKind::Posix},
        {"fish", ShellCommandKind::Posix},
        {"sh.exe.exe", ShellCommandKind::Posix},
        {R"(C:\Windows\System32\cmd.exe)", ShellCommandKind::Cmd},
        {"powershell.exe", ShellCommandKind::PowerShell},
        {"PWSH", ShellCommandKind::PowerShell},
        {"dash", std::nullopt},
        {"node", std::nullopt},
        {"bash/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_command_kind(c.word), c.kind) << c.word;
}

TEST(ShellCommandText, CommandIndexAfterTheFirstShellAndItsFlag) {
    struct Case {
        Words words;
        std::optional<std::size_t> index;
    };
    // The index points at the word after the flag, skipping one "--". Flags may be bundled, as in
    // "-ec", where the c counts. In "bash -c --" the skip runs past the last word, so there is no
    // index.
    const Case cases[] = {
        {{"bash", "-lc", "ls"}, 2},
        {{"bash", "--login", "-c", "--", "ls"}, 4},
        {{"bash", "-c", "--"}, std::nullopt},
        {{"bash", "-c"}, std::nullopt},
        {{"bash"}, std::nullopt},
        {{"bash", "--command", "x"}, std::nullopt},  // "--" options are no flag
        {{"env", "X=1", "sh", "-ec", "make"}, 4},
        {{"cmd", "/C", "dir"}, 2},
        {{"cmd", "/k", "dir"}, 2},
        {{"pwsh", "-NoProfile", "-Command", "Get-ChildItem"}, 3},
        {{"pwsh", "-lc", "x"}, std::nullopt},  // not a PowerShell flag
        {{"npm", "test"}, std::nullopt},
        // Only the first shell word counts.
        {{"fish", "-l", "bash", "x"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_command_index(c.words), c.index) << ::testing::PrintToString(c.words);
}

TEST(ShellCommandText, LogicalCommandOfWrappers) {
    struct Case {
        const char* text;
        std::optional<std::string> command;
    };
    const Case cases[] = {
        {"bash --login -c -- 'ls -la'", "ls -la"},
        {"/bin/zsh -lc 'cd /p && npm test'", "cd /p && npm test"},
        {"cmd.exe /C dir", "dir"},
        {"pwsh -NoProfile -Command Get-ChildItem", "Get-ChildItem"},
        {"bash -c", std::nullopt},
        {"npm test", std::nullopt},
        {R"(bash -c "echo \"hi\"")", R"(echo "hi")"},  // a POSIX wrapper reads its escapes
        {R"(cmd /c "echo \"hi\"")", R"(echo \hi\)"},   // cmd does not
    };
    for (const auto& c : cases) EXPECT_EQ(logical_shell_command_from_text(c.text), c.command) << c.text;
}

} // namespace
} // namespace tovalo::chat::timeline::shell_command_text
