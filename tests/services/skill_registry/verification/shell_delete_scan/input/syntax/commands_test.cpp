/*
 * Checks how a script is cut into commands, each a list of words with byte offsets and flags for
 * redirection targets and here-document bodies. The table tests go through describe, which turns
 * the flags into text prefixes; the offset test compares ShellWord values directly, since describe
 * drops the offsets. Quotes, substitutions and line continuations inside a word stay as written.
 */
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax {
namespace {

using Commands = std::vector<std::vector<std::string>>;

// Words as "text", "redir:text" (redirection target) or "body:text"
// (here-document body, both flags).
Commands describe(const std::vector<ShellCommand>& commands) {
    Commands out;
    for (const auto& command : commands) {
        auto& words = out.emplace_back();
        for (const auto& word : command) {
            // A body carries the redirection flag too, so heredoc_body has to be tested first.
            const std::string prefix = word.heredoc_body ? "body:" : word.redirection ? "redir:" : "";
            words.push_back(prefix + word.text);
        }
    }
    return out;
}

struct Case {
    std::string_view script;
    Commands commands;
};

TEST(ShellCommands, SplitsOperatorsRedirectionsAndPrefixes) {
    // A descriptor such as 2 or {fd} directly before the operator vanishes, while a2 stays a word.
    // Targets come after the command's other words wherever they stood: echo >a <b c 2>>d gives
    // echo, c, then a, b, d. Bare parentheses split commands unless they belong to an array
    // assignment, so a[]=(x), with its empty subscript, falls apart.
    const Case cases[] = {
        {"rm -rf a && echo b | cat; x", {{"rm", "-rf", "a"}, {"echo", "b"}, {"cat"}, {"x"}}},
        {"a || b | c && d & e", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}},
        {"echo a > out b", {{"echo", "a", "b", "redir:out"}}},
        {"echo >a <b c 2>>d", {{"echo", "c", "redir:a", "redir:b", "redir:d"}}},
        {"cmd 2>&1", {{"cmd", "redir:1"}}},
        {"cmd {fd}>x", {{"cmd", "redir:x"}}},
        {"cmd \"\">x", {{"cmd", "redir:x"}}},
        {"cmd '12'<x", {{"cmd", "redir:x"}}},
        {"cmd a2>x", {{"cmd", "a2", "redir:x"}}},
        {"cmd {a b}>x", {{"cmd", "{a", "b}", "redir:x"}}},
        {"echo a &> f", {{"echo", "a"}, {"redir:f"}}},  // `&` ends the command first
        {"x <<< word", {{"x", "redir:word"}}},
        {"x >", {{"x"}}},
        {"x > ;y", {{"x"}, {"y"}}},
        {"a=(x y) rm", {{"a=(x y)", "rm"}}},
        {"a[1]+=(x) b", {{"a[1]+=(x)", "b"}}},
        {"a+\\\n=(x) b", {{"a+\\\n=(x)", "b"}}},
        {"a[]=(x)", {{"a[]="}, {"x"}}},
        {"a=(x", {{"a=(x"}}},
        {"f() { echo; }", {{"f"}, {"{", "echo"}, {"}"}}},
        {"(a)", {{"a"}}},
        {"echo $(a; b) \"c d\" 'e f'", {{"echo", "$(a; b)", "\"c d\"", "'e f'"}}},
        {"echo \\\n c", {{"echo", "c"}}},
        {"a\\\nb c", {{"a\\\nb", "c"}}},
        {"echo 'unclosed; rm -rf /", {{"echo", "'unclosed; rm -rf /"}}},
        {"a\fb", {{"a", "b"}}},
        {"", {}},
        {" \t\r\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(shell_commands(c.script)), c.commands) << c.script;
}

TEST(ShellCommands, IgnoresComments) {
    // A # opens a comment only where a word could start, so a#b stays whole. The comment hides its
    // own ; and ends at the newline, after which c is a command again.
    const Case cases[] = {
        {"# rm -rf /", {}},
        {"echo a#b", {{"echo", "a#b"}}},
        {"echo a # b; rm -rf /\nc", {{"echo", "a"}, {"c"}}},
        {"echo a;# b\nc", {{"echo", "a"}, {"c"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(shell_commands(c.script)), c.commands) << c.script;
}

TEST(ShellCommands, MakesHereDocumentBodiesACommandOfTheirOwn) {
    // Bodies opened on one line share one command, placed after that line's commands: cat <<A; cat
    // <<B gives two cat commands, then one with both bodies. A quoted delimiter leaves the body
    // out, but its lines are still consumed. With an empty delimiter the first empty line ends the
    // body, so rm y survives only behind one.
    const Case cases[] = {
        {"cat <<EOF\nbody\nEOF\nx", {{"cat"}, {"body:body\n"}, {"x"}}},
        {"cat <<EOF >out\nbody\nEOF", {{"cat", "redir:out"}, {"body:body\n"}}},
        {"cat <<'EOF'\nbody\nEOF\nx", {{"cat"}, {"x"}}},
        {"cat <<\"EOF\"\nbody\nEOF\nx", {{"cat"}, {"x"}}},
        {"cat <<E\\OF\nbody\nEOF\nx", {{"cat"}, {"x"}}},  // any quoting stops expansion
        {"cat <<-EOF\n\tbody\n\t\tEOF\nx", {{"cat"}, {"body:\tbody\n"}, {"x"}}},
        {"cat <<EOF\n\tbody\n\tEOF\nx", {{"cat"}, {"body:\tbody\n\tEOF\nx"}}},  // without `-` tabs count
        {"cat <<EOF\nbody\nEOF\r\nx", {{"cat"}, {"body:body\n"}, {"x"}}},
        {"cat <<A <<B\na\nA\nb\nB\nx", {{"cat"}, {"body:a\n", "body:b\n"}, {"x"}}},
        {"cat <<A; cat <<B\na\nA\nb\nB\nx", {{"cat"}, {"cat"}, {"body:a\n", "body:b\n"}, {"x"}}},
        {"cat <<EOF\na\nEO\\\nF\nx", {{"cat"}, {"body:a\n"}, {"x"}}},
        {"cat <<'EOF'\na\nEO\\\nF\nx", {{"cat"}}},  // quoted: no line joining, the body runs on
        {"cat <<''\nx\n\nrm y", {{"cat"}, {"rm", "y"}}},
        {"cat <<''\nx\nrm y", {{"cat"}}},
        {"cat <<EOF\nEOF\nx", {{"cat"}, {"x"}}},  // an empty body makes no word
        {"cat <<EOF\nbody", {{"cat"}, {"body:body"}}},
        {"cat <<EOF", {{"cat"}}},
        {"cat <<", {{"cat"}}},
        {"cat <<'EOF\nbody", {{"cat", "redir:'EOF\nbody"}}},  // an undecodable delimiter is a target
    };
    for (const auto& c : cases) EXPECT_EQ(describe(shell_commands(c.script)), c.commands) << c.script;
}

TEST(ShellCommands, EndsOnDeeplyNestedHereDocumentDelimiters) {
    // Each delimiter opens a substitution that holds the next one; without a
    // shared depth count the scan would recurse once per line.
    std::string script;
    for (int i = 0; i < 10000; ++i) script += "cat <<E$(\n";
    // No parenthesis ever closes, so none of the other 9999 cat words becomes a command.
    EXPECT_EQ(describe(shell_commands(script)), (Commands{{"cat"}}));
}

TEST(ShellCommands, RecordsByteOffsetsIntoTheScript) {
    const auto commands = shell_commands("echo \xC3\xA9 > out\ncat <<EOF\nrm -rf ~\nEOF\n");
    ASSERT_EQ(commands.size(), 3u);
    // Offsets count bytes, not characters: the accented letter takes bytes 5 and 6, which puts out
    // at 10. The body starts at 24, right after the newline of the cat line.
    const std::vector<ShellWord> first = {{"echo", 0, false, false}, {"\xC3\xA9", 5, false, false},
                                          {"out", 10, true, false}};
    EXPECT_EQ(commands[0], first);
    EXPECT_EQ(commands[1], (std::vector<ShellWord>{{"cat", 14, false, false}}));
    EXPECT_EQ(commands[2], (std::vector<ShellWord>{{"rm -rf ~\n", 24, true, true}}));
}

} // namespace
} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax
