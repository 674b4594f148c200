// The output of a command substitution that can be known without running it:
// a single literal printf whose format uses only %s and %%.
#pragma once

#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input {

// Output larger than this is not computed: the substitution is reported as
// Unsupported (a conservative answer) instead of growing without bound on a
// short format repeated over many arguments.
inline constexpr std::size_t kMaxStaticOutputBytes = 1024 * 1024;

struct SubstitutionOutput {
    enum class Kind {
        NotStatic,  // not a single literal printf command
        Unsupported,  // a literal printf whose format cannot be evaluated
        Output,  // the output, trailing newlines removed
    };
    Kind kind = Kind::NotStatic;
    std::string text;  // Output only

    static SubstitutionOutput not_static() { return {Kind::NotStatic, {}}; }
    static SubstitutionOutput unsupported() { return {Kind::Unsupported, {}}; }
    static SubstitutionOutput output(std::string text) { return {Kind::Output, std::move(text)}; }

    bool operator==(const SubstitutionOutput&) const = default;
};

// `script` is the text inside $(...) or backquotes.
SubstitutionOutput static_command_substitution_output(std::string_view script);
// The same from the script's commands as shell_commands gives them.
SubstitutionOutput static_command_substitution_output(const std::vector<syntax::ShellCommand>& commands);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input
