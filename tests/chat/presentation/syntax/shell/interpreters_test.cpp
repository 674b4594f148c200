// Where each interpreter's program lies among its arguments, and whether it
// reads its program from standard input; one row per command.
#include "chat/presentation/syntax/shell/embedded_ranges/interpreters.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/invocation.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/scan.hpp"
#include "shell_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell {
namespace {

using embedded_ranges::ShellScan;
using embedded_ranges::recursive::ShellEmbeddedCodeLanguage;
using Language = ShellEmbeddedCodeLanguage;
using Strings = std::vector<std::string>;

// Runs shell commands through scanning, segment splitting and invocation parsing, then compares
// the program texts found and the standard-input verdict with the row's expectations. The tables
// feed check, which takes the language from the row instead of working it out from the command.
// The executable's name can still matter: awk and gawk rows share one language yet accept
// different options. The last two tests bypass that path and ask single predicates about one
// lexeme or one argument string.
struct Case {
    std::string command;
    Language language;
    Strings programs;
    bool stdin_program;
};

// Looks at the first segment only, so a row should hold one command. Spans are cut back to text,
// which makes a wrong offset show up as a wrong string. A failed ASSERT returns from this function
// alone, so the caller's loop still reaches its next row.
void check(const Case& c) {
    const ShellScan scan(c.command);
    const auto segments = scan.command_segments();
    // front() on an empty vector is undefined, so an empty result has to stop the row here.
    ASSERT_FALSE(segments.empty()) << c.command;
    const auto invocation = embedded_ranges::invocation::invocation_in_segment(segments.front());
    ASSERT_TRUE(invocation) << c.command;
    Strings programs;
    for (const auto& span : embedded_ranges::interpreters::program_ranges(c.language, *invocation)) {
        programs.push_back(testing::slice(c.command, span));
    }
    EXPECT_EQ(programs, c.programs) << c.command;
    // Asked separately because an empty program list does not imply standard input: "python3
    // script.py" and bare "python3" both give {}, but the second alone expects true.
    EXPECT_EQ(embedded_ranges::interpreters::interpreter_uses_stdin(c.language, *invocation), c.stdin_program) << c.command;
}

// An unknown option ends the search: after -Z the quoted 'x' is not reported, and standard input
// is not assumed either. In "-ic 'x'" the cluster ends in c, so the next word is the program; in
// "-Xc 'x'" the c is the value of -X, so it is not. A detached program must be quoted ("-c print"
// gives nothing), while an attached one need not be ("-cprint" gives "print").
TEST(InterpreterRules, PythonRubyPerl) {
    const Case cases[] = {
        {"python3 -c 'a' -c 'b'", Language::Python, {"a", "b"}, false},
        {"python3 -c 'a' script.py", Language::Python, {"a"}, false},
        {"python3 -Wignore -c 'x'", Language::Python, {"x"}, false},
        {"python3 -X dev -c 'x'", Language::Python, {"x"}, false},
        {"python3 -Z -c 'x'", Language::Python, {}, false},
        {"python3 -m json.tool", Language::Python, {}, false},
        {"python3 -u -", Language::Python, {}, true},
        {"python3", Language::Python, {}, true},
        {"python3 -- -", Language::Python, {}, true},
        {"python3 -- x", Language::Python, {}, false},
        {"python3 script.py", Language::Python, {}, false},
        {"python3 -c\"print(1)\"", Language::Python, {"print(1)"}, false},
        {"python3 '-cprint(1)'", Language::Python, {"print(1)"}, false},
        {"python3 -cprint", Language::Python, {"print"}, false},
        {"python3 -c print", Language::Python, {}, false},
        {"python3 --command 'x'", Language::Python, {"x"}, false},
        {"python3 -W ignore -c 'x' > out", Language::Python, {"x"}, false},
        {"python3 -ic 'x'", Language::Python, {"x"}, false},
        {"python3 -Xc 'x'", Language::Python, {}, false},
        {"python3 $ARGS -c 'x'", Language::Python, {}, false},
        {"perl -0777 -ne 'print'", Language::Perl, {"print"}, false},
        {"perl -e'print 1'", Language::Perl, {"print 1"}, false},
        {"perl -lne 'print'", Language::Perl, {"print"}, false},
        {"perl -lne'print'", Language::Perl, {"print"}, false},
        {"perl -0x1F", Language::Perl, {}, false},
        {"perl -w", Language::Perl, {}, true},
        {"perl -E 'say 1'", Language::Perl, {"say 1"}, false},
        {"ruby -S rake", Language::Ruby, {}, false},
        {"ruby -e puts", Language::Ruby, {}, false},
        {"ruby -e 'puts 1'", Language::Ruby, {"puts 1"}, false},
        {"ruby -rjson -e 'p 1'", Language::Ruby, {"p 1"}, false},
        {"ruby", Language::Ruby, {}, true},
    };
    for (const auto& c : cases) check(c);
}

// Repeated -e keeps the last program, so 'a' then 'b' gives {"b"}, where Python gives both. A bare
// -e still rules out standard input although it yields no program.
TEST(InterpreterRules, Node) {
    const Case cases[] = {
        {"node --require=dotenv/config -e 'main()'", Language::Javascript, {"main()"}, false},
        {"node --inspect -e 'x'", Language::Javascript, {}, false},
        {"node -e x", Language::Javascript, {}, false},
        {"node -p '1+1'", Language::Javascript, {"1+1"}, false},
        {"node -e 'a' -e 'b'", Language::Javascript, {"b"}, false},
        {"node -e'x'", Language::Javascript, {"x"}, false},
        {"node -r ts-node/register -e 'x'", Language::Javascript, {"x"}, false},
        {"node -rdotenv/config -e 'x'", Language::Javascript, {"x"}, false},
        {"node --no-warnings", Language::Javascript, {}, true},
        {"node", Language::Javascript, {}, true},
        {"node -", Language::Javascript, {}, true},
        {"node -- -", Language::Javascript, {}, true},
        {"node -- app.js", Language::Javascript, {}, false},
        {"node app.js", Language::Javascript, {}, false},
        {"node -e", Language::Javascript, {}, false},
    };
    for (const auto& c : cases) check(c);
}

// The executable decides which options count: "gawk --file=-" reads standard input and "awk
// --file=-" does not, and -e yields programs for gawk but none for mawk. Options that take a value
// must consume it, or "-v n=1 'NR>n'" would report n=1 as the program.
TEST(InterpreterRules, Awk) {
    const Case cases[] = {
        {"awk -F: '{print $1}' /etc/passwd", Language::Awk, {"{print $1}"}, false},
        {"awk -f prog.awk data", Language::Awk, {}, false},
        {"awk -f - data", Language::Awk, {}, true},
        {"gawk --file=- data", Language::Awk, {}, true},
        {"awk --file=- data", Language::Awk, {}, false},
        {"gawk -e 'BEGIN{}' -e 'END{}'", Language::Awk, {"BEGIN{}", "END{}"}, false},
        {"mawk -e 'x'", Language::Awk, {}, false},
        {"awk -v n=1 'NR>n' file", Language::Awk, {"NR>n"}, false},
        {"awk 'x' -x", Language::Awk, {"x"}, false},
        {"awk -- 'x'", Language::Awk, {"x"}, false},
        {"awk --lint 'x'", Language::Awk, {"x"}, false},
        {"awk -x 'x'", Language::Awk, {}, false},
        {"gawk -i inplace '{print}' f", Language::Awk, {"{print}"}, false},
        {"/usr/bin/GAWK.EXE --source='BEGIN{}'", Language::Awk, {"BEGIN{}"}, false},
        {"awk n=1 '{print n}'", Language::Awk, {"{print n}"}, false},
        {"awk -f-", Language::Awk, {}, true},
    };
    for (const auto& c : cases) check(c);
}

TEST(InterpreterRules, Jq) {
    const Case cases[] = {
        {"jq -r '.items[]' data.json", Language::Jq, {".items[]"}, false},
        {"jq .name", Language::Jq, {".name"}, false},
        {"jq .items[] data.json", Language::Jq, {}, false},
        {"jq -nr '$x'", Language::Jq, {"$x"}, false},
        {"jq --arg k v '.[$k]'", Language::Jq, {".[$k]"}, false},
        {"jq -f filter.jq", Language::Jq, {}, false},
        {"jq -f -", Language::Jq, {}, true},
        {"jq --tab '.'", Language::Jq, {}, false},
        {"jq -- '.a'", Language::Jq, {".a"}, false},
        {"jq -1", Language::Jq, {"-1"}, false},
        {"jq -x '.'", Language::Jq, {}, false},
        {"jq .a>out", Language::Jq, {}, false},
        {"jq .a >out", Language::Jq, {".a"}, false},
        {"jq --indent 2 '.'", Language::Jq, {"."}, false},
        {"jq --argjson a 1 --arg", Language::Jq, {}, false},
    };
    for (const auto& c : cases) check(c);
}

TEST(InterpreterRules, GnuAwkName) {
    // The Windows path sits in single quotes because the lexer would otherwise take its
    // backslashes as escapes and drop them. Directory, letter case and an .exe suffix do not
    // affect the match.
    for (const char* yes : {"gawk", "/usr/bin/gawk", "GAWK.exe", "'C:\\tools\\gawk.EXE'"}) {
        const auto lexemes = embedded_ranges::lexing::lex_shell(yes, {});
        EXPECT_TRUE(embedded_ranges::interpreters::is_gnu_awk(lexemes.at(0))) << yes;
    }
    for (const char* no : {"awk", "gawk5", ".exe", "mawk"}) {
        const auto lexemes = embedded_ranges::lexing::lex_shell(no, {});
        EXPECT_FALSE(embedded_ranges::interpreters::is_gnu_awk(lexemes.at(0))) << no;
    }
}

TEST(InterpreterRules, NodeAttachedOption) {
    for (const char* yes : {"--require=dotenv/config", "-rdotenv/config", "-Cdevelopment", "--title=x"}) {
        EXPECT_TRUE(embedded_ranges::interpreters::node::has_attached_option(yes)) << yes;
    }
    // An equals sign is not enough: "--require=" has an empty value, and "--inspect=9229" is
    // refused despite having one.
    for (const char* no : {"--require=", "-r", "--require", "--inspect=9229", "-e1"}) {
        EXPECT_FALSE(embedded_ranges::interpreters::node::has_attached_option(no)) << no;
    }
}

} // namespace
} // namespace tovalo::chat::presentation::syntax::shell
