/*
 * Checks how the output of a command substitution is worked out from its script alone, without
 * running it. A table pairs scripts with one of three outcomes: known text, unsupported, or not
 * static. A second test builds a script whose output would be far larger than the script itself.
 */
#include "services/skill_registry/verification/shell_delete_scan/input/command_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input {
namespace {

// In these cases, unsupported marks a lone literal printf whose format is beyond the evaluator,
// such as "%d" or a backslash escape. Not static marks other commands, variables, redirections and
// command lists.
TEST(StaticCommandSubstitutionOutput, EvaluatesOnlyALiteralPrintfWithStringConversions) {
    struct Case {
        std::string_view script;
        SubstitutionOutput output;
    };
    const Case cases[] = {
        {"printf '%s-' a b c", SubstitutionOutput::output("a-b-c-")},
        {"printf %s%s a b c", SubstitutionOutput::output("abc")},  // the format repeats, missing arguments are empty
        {"printf '<%s>' ", SubstitutionOutput::output("<>")},
        {"printf /", SubstitutionOutput::output("/")},
        {"printf '100%%'", SubstitutionOutput::output("100%")},
        {"printf x a b", SubstitutionOutput::output("x")},  // no conversion: printed once
        {"printf -- %s/ a", SubstitutionOutput::output("a/")},
        {"printf --", SubstitutionOutput::output("")},
        {"printf", SubstitutionOutput::output("")},
        {"/usr/bin/printf %s ~", SubstitutionOutput::output("~")},
        {"printf $'x\\n\\n'", SubstitutionOutput::output("x")},  // real trailing newlines are removed
        {"/usr/bin/printf -- 'x\\n'", SubstitutionOutput::unsupported()},
        {"printf 'a%d' 1", SubstitutionOutput::unsupported()},
        {"printf 'a%'", SubstitutionOutput::unsupported()},
        {"echo hi", SubstitutionOutput::not_static()},
        {"printf 'x' > f", SubstitutionOutput::not_static()},
        {"printf x; printf y", SubstitutionOutput::not_static()},
        {"printf %s $HOME", SubstitutionOutput::not_static()},
        {"myprintf x", SubstitutionOutput::not_static()},
        {"", SubstitutionOutput::not_static()},
    };
    for (const auto& c : cases) EXPECT_EQ(static_command_substitution_output(c.script), c.output) << c.script;
}

TEST(StaticCommandSubstitutionOutput, ReportsOutputBeyondItsBoundAsUnsupported) {
    // A short script can ask for output quadratic in its length.
    const std::string format(2048, 'x');
    // The format is "%s" and 2048 "x", and it repeats for each argument: 600 arguments would print
    // 600 * 2049 = 1,229,400 bytes from a script of 3257.
    std::string script = "printf %s" + format;
    for (int i = 0; i < 600; ++i) script += " a";
    EXPECT_EQ(static_command_substitution_output(script), SubstitutionOutput::unsupported());
}

} // namespace
} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input
