/*
 * Checks how rm commands are read out of shell text: their options and operands, the script packed
 * into an env split string, and whether a target is the root or home directory. The tables of
 * whole commands go through first_command, which parses a script and keeps its leading command;
 * the other tests hand plain strings straight to the function they check. Table rows stream their
 * input into the assertion, so a failure names the row.
 */
#include "services/skill_registry/verification/shell_delete_scan/analysis/broad_target.hpp"
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/environment.hpp"
#include "services/skill_registry/verification/shell_delete_scan/analysis/rm_command/operands.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/commands.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis {
namespace {

// A script without commands gives a default ShellCommand, because front() on an empty vector is
// undefined. Later commands are dropped, so the one a row is about must come first.
input::syntax::ShellCommand first_command(std::string_view script) {
    auto commands = input::syntax::shell_commands(script);
    return commands.empty() ? input::syntax::ShellCommand{} : commands.front();
}

std::vector<std::string> operand_texts(const rm_command::operands::RecursiveForceOperands& result) {
    std::vector<std::string> texts;
    for (const auto& word : result.operands) texts.push_back(word.text);
    return texts;
}

TEST(RecursiveForceOperands, ReadsEverySpellingOfTheTwoOptions) {
    using Texts = std::vector<std::string>;
    struct Case {
        std::string_view script;
        std::optional<std::size_t> offset;
        Texts operands;
    };
    // An rm that lacks one of the two options still reports its offset but no operands, while `ls`
    // has no offset. In `x=1 /bin/rm -Rf /` the assignment and its space take bytes 0 to 3, so the
    // offset is 4. After `--`, `-rf` is an operand; a redirection target is not.
    const Case cases[] = {
        {"rm -rf /", 0, {"/"}},
        {"rm -fr /", 0, {"/"}},
        {"rm -r -f /", 0, {"/"}},
        {"rm --recursive --force /", 0, {"/"}},
        {"rm --rec --forc /", 0, {"/"}},
        {"rm / -rf", 0, {"/"}},
        {"x=1 /bin/rm -Rf /", 4, {"/"}},
        {"rm -r /", 0, {}},
        {"rm -f /", 0, {}},
        {"rm -rF /", 0, {}},
        {"ls -rf /", std::nullopt, {}},
        {"rm -rf -- -x /", 0, {"-x", "/"}},
        {"rm -- -rf /", 0, {}},
        {"rm -rf -- -rf", 0, {"-rf"}},
        {"{rm,-rf,/}", 0, {"/"}},
        {"rm -rf a{,b}", 0, {"a", "ab"}},
        // An argument whose brace expansion cannot be made counts as the root.
        {"rm -r 'x{a,b}\"", 0, {"/"}},
        {"rm -rf > /dev/null /", 0, {"/"}},
        {"sudo rm -rf ~", 5, {"~"}},
    };
    for (const auto& c : cases) {
        // The parsed command is a temporary that dies at the end of this statement, so the result
        // read below must not point into it.
        const auto result = rm_command::operands::recursive_force_operands(first_command(c.script));
        EXPECT_EQ(result.command_offset, c.offset) << c.script;
        EXPECT_EQ(operand_texts(result), c.operands) << c.script;
    }
}

TEST(ApplyOption, SetsTheFlagsItsArgumentNames) {
    struct Case {
        std::string_view argument;
        bool option;
        bool recursive;
        bool force;
    };
    // Long names match by prefix: `--re` sets recursive, but `--recursivex` runs past the full
    // name and sets nothing. The return value only tells whether the argument has the form of an
    // option, so `--` and `-F` give true with both flags untouched.
    const Case cases[] = {
        {"-rf", true, true, true},     {"-Rf", true, true, true},       {"-rfv", true, true, true},
        {"--rec", true, true, false},  {"--f", true, false, true},      {"--recursive", true, true, false},
        {"--recursivex", true, false, false}, {"--forcex", true, false, false}, {"-F", true, false, false},
        {"--", true, false, false},    {"--re", true, true, false},     {"-", false, false, false},
        {"/", false, false, false},    {"r", false, false, false},
    };
    for (const auto& c : cases) {
        // Reset for each row, since a flag left true by an earlier row would hide one that was not
        // set.
        bool recursive = false;
        bool force = false;
        EXPECT_EQ(rm_command::operands::apply_option(c.argument, recursive, force), c.option) << c.argument;
        EXPECT_EQ(recursive, c.recursive) << c.argument;
        EXPECT_EQ(force, c.force) << c.argument;
    }
}

TEST(LiteralEnvSplitInvocation, RebuildsTheSplitStringAsAScript) {
    using rm_command::environment::EnvSplitInvocation;
    using Kind = EnvSplitInvocation::Kind;
    struct Case {
        std::string_view script;
        std::optional<EnvSplitInvocation> invocation;
    };
    // The offset is where the word holding the split string starts: in `X=/ env -S` that is 4 + 4
    // + 3 = 11. `${X}` takes its value from the assignment before the command. An unknown `${Y}`
    // has its own kind, whereas an unbraced `$Y` gives no invocation. A quote inside an argument
    // is rewritten as `'"'"'`, and the later word `c` is kept while the redirection is dropped.
    const Case cases[] = {
        {"env -S 'rm -rf /'", EnvSplitInvocation{Kind::Script, "env 'rm' '-rf' '/'", 7}},
        {"X=/ env -S 'rm -rf ${X}'", EnvSplitInvocation{Kind::Script, "env 'rm' '-rf' '/'", 11}},
        {"env -S 'rm -rf ${Y}'", EnvSplitInvocation{Kind::UnknownVariable, "", 7}},
        {"env -S 'rm $Y'", std::nullopt},
        // An unclosed quote inside the split string cannot be split.
        {"env --split-string=\"a'b\" c > f", std::nullopt},
        {"env --split-string=\"a\\'b\" c > f", EnvSplitInvocation{Kind::Script, "env 'a'\"'\"'b' c", 4}},
        {"sudo env -iS'rm -rf /'", EnvSplitInvocation{Kind::Script, "env 'rm' '-rf' '/'", 9}},
        {"env -S '' ", std::nullopt},
        {"env rm -rf /", std::nullopt},
        {"echo -S x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rm_command::environment::literal_env_split_invocation(first_command(c.script)), c.invocation)
            << c.script;
    }
}

TEST(SplitEnvString, FollowsTheQuotingAndEscapesOfEnv) {
    using Args = std::vector<std::string>;
    struct Case {
        std::string_view text;
        std::optional<Args> arguments;
    };
    // `\_` separates arguments outside quotes but is a space inside double quotes. `#` opens a
    // comment at the start of an argument, not in `'c d'#x`. `\c` drops the rest of the text, yet
    // fails inside double quotes. Empty text gives an empty list, which is not the nullopt of a
    // failed split.
    const Case cases[] = {
        {R"(a\_b 'c d'#x)", Args{"a", "b", "c d#x"}},
        {"a #b", Args{"a"}},
        {"'open", std::nullopt},
        {"\"open", std::nullopt},
        {"a\\", std::nullopt},
        {R"(a\qb)", std::nullopt},
        {R"('a\'b\\c\d')", Args{"a'b\\c\\d"}},
        {R"("a\_b\t" '' x)", Args{"a b\t", "", "x"}},
        {R"(a\cb c)", Args{"a"}},
        {R"("a\c")", std::nullopt},
        {"a\u00a0b\u3000c", Args{"a", "b", "c"}},
        {"\\_x", Args{"x"}},
        {"", Args{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rm_command::environment::split_env_string(c.text), c.arguments) << c.text;
    }
}

TEST(ExpandEnvVariables, ReplacesBracedReferencesOutsideSingleQuotes) {
    using rm_command::environment::EnvExpansion;
    using Kind = EnvExpansion::Kind;
    const std::map<std::string, std::string> values{{"X", "/"}};
    struct Case {
        std::string_view text;
        EnvExpansion expansion;
    };
    // Quotes and backslashes pass through unchanged. A well-formed name without a value is
    // UnknownVariable; a malformed reference is Invalid, even `$X`, whose name is in the map.
    const Case cases[] = {
        {"rm ${X}", {Kind::Expanded, "rm /"}},
        {"'${Y}' \"${X}\"", {Kind::Expanded, "'${Y}' \"/\""}},
        {"\\$x", {Kind::Expanded, "\\$x"}},
        {"${Y}", {Kind::UnknownVariable, ""}},
        {"$X", {Kind::Invalid, ""}},
        {"${X", {Kind::Invalid, ""}},
        {"${}", {Kind::Invalid, ""}},
        {"${1a}", {Kind::Invalid, ""}},
        {"a\\", {Kind::Invalid, ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rm_command::environment::expand_env_variables(c.text, values), c.expansion) << c.text;
    }
}

TEST(WordIsBroadRootTarget, KnowsTheRootAndTheHomeDirectory) {
    // One broad brace branch is enough, as in `{/,x}`, and `/tmp/..` folds back to the root.
    for (const std::string_view broad : {"/", "//", "/.", "/tmp/..", "/*", "/*/x", "~", "~/", "$HOME", "~/..",
                                         "$HOME/*", "\"/\"", "'/'", "{/,x}", "${HOME}/", "/$x",
                                         // an empty x leaves the root
                                         "$x/"}) {
        EXPECT_TRUE(broad_target::word_is_broad_root_target(broad)) << broad;
    }
    // `/tmp/x/..` folds only to `/tmp`, and a quoted tilde does not expand.
    for (const std::string_view narrow : {"/tmp", "tmp", ".", "..", "*", "~/project", "$HOME-old", "'~'", "",
                                          "/tmp/x/.."}) {
        EXPECT_FALSE(broad_target::word_is_broad_root_target(narrow)) << narrow;
    }
}

TEST(RelativePathDepth, CountsComponentsAndEscapes) {
    // `a` gives depth 1, the first `..` returns to 0, and the second would go below the start, so
    // the depth stays 0 and the flag is set.
    EXPECT_EQ(broad_target::relative_path_depth("a/../.."), (broad_target::PathDepth{0, true}));
    EXPECT_EQ(broad_target::relative_path_depth("a/./b/"), (broad_target::PathDepth{2, false}));
    EXPECT_EQ(broad_target::relative_path_depth(""), (broad_target::PathDepth{0, false}));
    EXPECT_EQ(broad_target::relative_path_depth("a/b/.."), (broad_target::PathDepth{1, false}));
}

} // namespace
} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis
