/*
 * Checks the search for broad recursive deletes from the outside in: find_offsets on whole
 * scripts, then the lexical check it falls back on for deep or crowded text, then the extraction
 * of literal scripts passed to shells, eval and find. Offsets are byte positions in the outer
 * script, so a hit inside nested text is the nested text's base plus the position within it.
 */
#include "services/skill_registry/verification/shell_delete_scan/find_offsets.hpp"

#include "services/skill_registry/verification/shell_delete_scan/analysis/overflow.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/literal_script.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/commands.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan {
namespace {

using Offsets = std::vector<std::size_t>;

TEST(FindOffsets, ReportsTheWordThatRunsTheDelete) {
    struct Case {
        std::string_view script;
        Offsets offsets;
    };
    // For the bash row the quoted word starts at 22 and `rm` is at 4 in its text, giving 26. In
    // `bash -o c` the `c` is the value of `-o`, so no script follows. An -exec without a
    // terminator yields nothing. Several broad operands of one rm give one offset, and a
    // here-document with a quoted delimiter is not expanded.
    const Case cases[] = {
        {"", {}},
        {"rm -rf /", {0}},
        {"echo hi; rm -fr ~", {9}},
        {"rm -r /", {}},
        {"rm -rf / / /", {0}},
        {"sudo rm -rf /", {5}},
        {"sh -c 'rm -rf /'", {6}},
        // the base is where the quoted word starts, not its first literal byte
        {"/bin/bash -o posix -c 'ls; rm -rf ~'", {26}},
        {"bash -o c 'rm -rf /'", {}},
        {"echo $(rm -rf /)", {7}},
        {"echo '$(rm -rf /)'", {}},
        {"echo \"`rm -rf /`\"", {7}},
        {"cat <(rm -rf /)", {6}},
        {"find . -exec rm -rf / ';'", {13}},
        {"find . -exec rm -rf / {} +", {13}},
        {"find . -exec rm -rf / \\; -execdir rm -fr ~ \\;", {13, 34}},
        {"find . -exec rm -rf /", {}},
        {"su -c 'rm -rf /'", {}},
        {"echo rm -rf /", {}},
        {"eval rm -rf /", {5}},
        {"builtin -- eval -- 'rm -rf /'", {19}},
        {"env -S 'rm -rf /'", {7}},
        {"env -S 'rm -rf ${Y}'", {7}},
        {"env -S 'rm -rf /tmp'", {}},
        {"cat <<E\n$(rm -rf /)\nE\n", {10}},
        {"cat <<'E'\n$(rm -rf /)\nE\n", {}},
        {"cat <<E\n\"$(rm -rf /\nE\n", {8}},
        {"rm -rf \"$(printf /)\"", {0}},
    };
    for (const auto& c : cases) EXPECT_EQ(find_offsets(c.script, 0), c.offsets) << c.script;
}

TEST(FindOffsets, LeavesDeepTextAndCrowdedWordsToTheConservativeCheck) {
    // The second argument is the starting depth. At 32 the text is still parsed, and at 33 the
    // lexical check decides, which reports offset 0 for the text as a whole.
    EXPECT_EQ(find_offsets("rm -rf /", 33), Offsets{0});
    EXPECT_EQ(find_offsets("ls", 33), Offsets{});
    EXPECT_EQ(find_offsets("rm -rf /", 32), Offsets{0});

    // 33 nested shells: the innermost text is judged lexically at depth 33.
    std::string nested = "rm -rf /";
    for (int level = 0; level < 33; ++level) nested = "eval " + nested;
    // Each `eval ` adds 5 bytes before the innermost rm, so it starts at 5 * 33 = 165.
    EXPECT_EQ(find_offsets(nested, 0), Offsets{5 * 33});

    // A word with 33 openers is judged whole as well; its bodies are still scanned.
    std::string crowded = "echo x";
    for (int n = 0; n < 33; ++n) crowded += "$(:)";
    // The first offset is the crowded word, which starts after `echo `. The second is the rm in
    // the last body: 5 for `echo `, 1 for `x`, 33 * 4 for the `$(:)` groups and 2 for the `$(`.
    EXPECT_EQ(find_offsets(crowded + "$(rm -rf /)", 0), (Offsets{5, 5 + 1 + 33 * 4 + 2}));
    // The quoted text holds no substitution body to scan, so only the word's own offset appears.
    EXPECT_EQ(find_offsets(crowded + "\"rm -rf /\"", 0), Offsets{5});
    EXPECT_EQ(find_offsets(crowded, 0), Offsets{});
}

TEST(ConservativeCheck, FindsRmWordsWithBothOptionsAndABroadOperand) {
    struct Case {
        std::string_view text;
        bool found;
    };
    // Being lexical, this check reports `echo rm -rf /`, which find_offsets leaves out at depth 0.
    // Options may stand on either side of the operand, but a `;` ends the search for them. Quotes
    // are resolved first, so `'x'/` is the narrow path `x/`.
    const Case cases[] = {
        {"", false},
        {"echo rm -rf /", true},
        {"rm -rf -- /", true},
        {"rm -rf /tmp", false},
        {"rm -r / ; -f", false},
        {"x/rm -f '/' -R", true},
        {"x/rm -f 'x'/ -R", false},
        {"$'rm' $'-rf' ~", true},
        {"rm -rf $(echo) /", false},
        {"rm -rf \\\n/", true},
        {"a/rm", false},
        {"rm -rf /\\", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(analysis::overflow::conservatively_contains_broad_recursive_delete(c.text), c.found) << c.text;
    }
}

TEST(StaticallyLiteralScripts, FindsTheTextHandedToShellsEvalAndFind) {
    using input::literal_script::LiteralScript;
    using Scripts = std::vector<LiteralScript>;
    struct Case {
        std::string_view script;
        Scripts scripts;
    };
    // Option values must be skipped to find the real `-c`: the first one after `--rcfile` is its
    // value, so the script starts at 20. The eval arguments are joined with spaces, and one
    // unknown argument voids the whole script. For find, `+` ends an -exec only after `{}`, which
    // is why `-exec + \;` yields the command `+`.
    const Case cases[] = {
        {"sh -c 'ls'", {{6, "ls"}}},
        {"sh -ec ls", {{7, "ls"}}},
        {"bash --rcfile -c -c ls", {{20, "ls"}}},
        {"zsh -O -c ls", {{10, "ls"}}},
        {"ksh -R f -c ls", {{12, "ls"}}},
        {"sh -oc ls", {}},
        {"sh script.sh -c ls", {}},
        {"sh -c \"$x\"", {}},
        {"sh -c", {}},
        {"eval -- a 'b c'", {{8, "a b c"}}},
        {"eval a $b", {}},
        {"eval", {}},
        {"builtin eval x", {{13, "x"}}},
        {"find . -exec a b \\; -exec ';' -exec c {} + -exec d", {{13, "a b"}, {36, "c {}"}}},
        {"find . -exec + \\;", {{13, "+"}}},
        {"find . -exec + ;", {}}, // the bare ; ends the command first
        {"ls -c x", {}},
    };
    for (const auto& c : cases) {
        const auto commands = input::syntax::shell_commands(c.script);
        // front() needs a command to exist, so an empty parse ends the test here instead of
        // continuing to the next line.
        ASSERT_FALSE(commands.empty()) << c.script;
        EXPECT_EQ(input::literal_script::statically_literal_scripts(commands.front()), c.scripts) << c.script;
    }
}

} // namespace
} // namespace tovalo::services::skill_registry::verification::shell_delete_scan
