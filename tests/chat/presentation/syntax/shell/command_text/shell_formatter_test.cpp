// The layout of long shell commands over several lines for display.
#include "chat/presentation/syntax/shell/command_text/shell_formatter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovalo::chat::presentation::syntax::shell::command_text {
namespace {

// Exactly `width` characters: "echo " and x's.
std::string echo_of_width(std::size_t width) { return "echo " + std::string(width - 5, 'x'); }

TEST(FormatShellCommand, ShortAndMultiLineCommandsComeBackUnchanged) {
    const std::string at_limit = echo_of_width(70) + " && ls a";  // 78 characters
    EXPECT_EQ(format_shell_command(at_limit), at_limit);
    const std::string eighty = echo_of_width(72) + " && ls a";
    ASSERT_EQ(eighty.size(), 80u);
    EXPECT_EQ(format_shell_command(eighty), eighty);
    // 80 characters of which two are two-byte characters: still within the width.
    const std::string wide = "echo é" + std::string(65, 'x') + "é && ls a";
    ASSERT_EQ(wide.size(), 82u);  // 80 characters, 82 bytes
    EXPECT_EQ(format_shell_command(wide), wide);
    const std::string multi = echo_of_width(90) + " &&\nls";
    EXPECT_EQ(format_shell_command(multi), multi);
}

TEST(FormatShellCommand, BreaksBeforeTopLevelChainAndPipeOperators) {
    const std::string head = echo_of_width(78);
    EXPECT_EQ(format_shell_command(head + " && make || echo failed | tee log"),
              head + " \\\n  && make \\\n  || echo failed \\\n  | tee log");
    // No blank before the operator: the continuation adds one, which the shell ignores.
    EXPECT_EQ(format_shell_command(head + "|wc -l"), head + " \\\n  |wc -l");
    // Several blanks before the operator all become the continuation.
    EXPECT_EQ(format_shell_command(head + "   |& cat"), head + " \\\n  |& cat");
}

TEST(FormatShellCommand, OperatorsInsideQuotesBracketsAndCommentsStay) {
    const std::string head = echo_of_width(78);
    struct Case {
        std::string command;
        std::string expected;
    };
    const Case cases[] = {
        {head + " 'a && b' \"c | d\" `e || f`", head + " 'a && b' \"c | d\" `e || f`"},
        {head + " \"q \\\" && r\" x", head + " \"q \\\" && r\" x"},
        {head + " $(ls | wc -l) ${x:-a|b} [[ a || b ]]", head + " $(ls | wc -l) ${x:-a|b} [[ a || b ]]"},
        {head + " (cd a && make) && ls", head + " (cd a && make) \\\n  && ls"},
        {head + " a\\|b\\&\\&c", head + " a\\|b\\&\\&c"},
        {head + " >| out", head + " >| out"},
        {head + " # later && never", head + " # later && never"},
        {head + " x#y && z", head + " x#y \\\n  && z"},
        {head + " & background; ls", head + " & background; ls"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_shell_command(c.command), c.expected) << c.command;
}

TEST(FormatShellCommand, OnlyWhatIsNeededChangesAndTheResultIsStable) {
    const std::string command = "  " + echo_of_width(75) + " && ls  ";
    const std::string formatted = format_shell_command(command);
    EXPECT_EQ(formatted, "  " + echo_of_width(75) + " \\\n  && ls  ");
    EXPECT_EQ(format_shell_command(formatted), formatted);  // several lines now: left alone
    // An operator that begins the command has nothing to continue.
    const std::string leading = "| " + echo_of_width(85);
    EXPECT_EQ(format_shell_command(leading), leading);
}

} // namespace
} // namespace tovalo::chat::presentation::syntax::shell::command_text
