/*
 * Checks how the program a shell command really runs is found and named. Scripts are parsed into
 * commands, and the index test looks past assignments, shell keywords and wrappers such as sudo or
 * env to the word that is executed. The other tests cover the next steps on single words:
 * resolving quotes and braces, cutting off the folder, and telling an assignment from a program
 * name.
 */
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/command_prefix.hpp"
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/operands.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/commands.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command {
namespace {

// Returns a copy, since the parsed list is local. A script without commands gives an empty
// command, because front() needs at least one element.
input::syntax::ShellCommand first_command(std::string_view script) {
    auto commands = input::syntax::shell_commands(script);
    return commands.empty() ? input::syntax::ShellCommand{} : commands.front();
}

TEST(ExplicitExecutableIndex, FindsTheProgramBehindAssignmentsGrammarWordsAndWrappers) {
    struct Case {
        std::string_view script;
        std::optional<std::size_t> index;
    };
    // The index counts words from zero, including options and their values: in timeout -s KILL -k
    // 3 10 rm, the signal, the kill delay and the duration put rm at 6. There is no index when
    // nothing is left to run, as in X=1 or timeout 5, or when the wrapper only prints, as with
    // command -v. A word like $cmd still gets its index although its text is unknown.
    const Case cases[] = {
        {"X=1 Y[2]+=3 rm -rf /", 2},
        {"! if then rm", 3},
        {"function f { rm -rf /; }", 3},
        {"time -p rm", 2},
        {"coproc x { rm", 3},
        {"sudo -u root -- rm", 4},
        {"sudo -l rm", std::nullopt},
        {"sudo -uroot FOO=1 rm", 3},
        {"env -i FOO=bar rm", 3},
        {"env -u HOME rm", 3},
        {"env --chdir /tmp rm", 3},
        {"env -S 'rm -rf /'", std::nullopt},
        {"nice -n 5 rm", 3},
        {"nice -5 rm", 2},
        {"nohup rm", 1},
        {"exec -a name rm", 3},
        {"command -p rm", 2},
        {"command -pv rm", 2},
        {"busybox rm", 1},
        {"xargs -I {} rm", 3},
        {"command -v rm", std::nullopt},
        {"nohup --version rm", std::nullopt},
        {"stdbuf rm", std::nullopt},
        {"stdbuf -oL rm", 2},
        {"stdbuf -iL rm", std::nullopt},
        {"stdbuf -o 1KiB rm", 3},
        {"stdbuf --output=+4MB rm", 2},
        {"stdbuf -o 1X rm", std::nullopt},
        {"stdbuf -o\"$m\" rm", 2},
        {"timeout 5 rm", 2},
        {"timeout -s KILL -k 3 10 rm", 6},
        {"timeout --verbose=1 5 rm", std::nullopt},
        {"timeout --sig=KILL 5 rm", 3},
        {"timeout 5", std::nullopt},
        {"setsid -w rm", 2},
        {"setsid -V rm", std::nullopt},
        {"setsid --fork rm", 2},
        {"rm > out", 0},
        {"$cmd -rf /", 0},
        {"X=1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(operands::explicit_executable_index(first_command(c.script)), c.index) << c.script;
    }
}

TEST(ExecutableAt, ResolvesQuotesEscapesAndTheFirstBraceWord) {
    struct Case {
        std::string_view word;
        std::optional<std::string> text;
    };
    // Only the first word of a brace expansion matters: {{r,x}m,y} expands to rm, xm and y, so the
    // result is rm. A variable has no value known here and gives no text.
    const Case cases[] = {
        {"{rm,-rf,/}", "rm"},
        {"r{m,x}", "rm"},
        {"{a..c}", "a"},
        {"{-3..4..2}", "-3"},
        {"{{r,x}m,y}", "rm"},
        // A zero step makes no sequence: the word stays as written.
        {"{1..3..0}", "{1..3..0}"},
        {"{1..3..+00}", "{1..3..+00}"},
        {"{a..3}", "{a..3}"},
        {"\\rm", "rm"},
        {"'rm'", "rm"},
        {"\"rm\"", "rm"},
        {"$x", std::nullopt},
    };
    for (const auto& c : cases) {
        // The word is built by hand, so this test does not depend on the parser. It must outlive
        // the span that points to it.
        const input::syntax::ShellWord word{std::string(c.word), 0, false, false};
        EXPECT_EQ(command_prefix::executable_at(std::span(&word, 1), 0), c.text) << c.word;
    }
    // An index outside the span gives no result.
    EXPECT_EQ(command_prefix::executable_at({}, 0), std::nullopt);
}

TEST(CommandBasename, IsThePartAfterTheLastSlash) {
    EXPECT_EQ(command_prefix::command_basename("/bin/rm"), "rm");
    EXPECT_EQ(command_prefix::command_basename("rm/"), "");
    EXPECT_EQ(command_prefix::command_basename("rm"), "rm");
}

TEST(IsAssignment, AcceptsNamesSubscriptsAndAppends) {
    // An equals sign inside a subscript belongs to the subscript: a[x=y]=1 assigns 1. In Y[2=3
    // below, the bracket never closes, so nothing is assigned.
    for (const std::string_view yes : {"X=1", "_a=", "Y[2]+=3", "a[x=y]=1", "A+=b"}) {
        EXPECT_TRUE(command_prefix::is_assignment(yes)) << yes;
    }
    for (const std::string_view no : {"X", "1X=1", "=x", "Y[2=3", "a-b=1", ""}) {
        EXPECT_FALSE(command_prefix::is_assignment(no)) << no;
    }
}

} // namespace
} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command
