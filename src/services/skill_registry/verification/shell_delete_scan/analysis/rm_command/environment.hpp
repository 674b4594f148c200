// `env -S` / `env --split-string`: the script its split string amounts to,
// rebuilt so that the delete scan can read it as an ordinary command.
#pragma once

#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::environment {

using input::syntax::ShellWord;
using Words = std::span<const ShellWord>;

struct EnvSplitInvocation {
    enum class Kind {
        UnknownVariable,  // the string refers to a variable the command does not assign
        Script,  // `text` is "env " and the split arguments, each single-quoted
    };
    Kind kind = Kind::Script;
    std::string text;
    std::size_t offset = 0;  // of the word holding the split string

    bool operator==(const EnvSplitInvocation&) const = default;
};

struct EnvExpansion {
    enum class Kind { Expanded, UnknownVariable, Invalid };
    Kind kind = Kind::Invalid;
    std::string text;  // Expanded only

    bool operator==(const EnvExpansion&) const = default;
};

std::optional<EnvSplitInvocation> literal_env_split_invocation(Words words);

// ${NAME} references replaced from `values`, the way env expands its split string.
EnvExpansion expand_env_variables(std::string_view text, const std::map<std::string, std::string>& values);

// The arguments env makes of a split string; absent for a bad escape, a
// trailing backslash or an unclosed quote.
std::optional<std::vector<std::string>> split_env_string(std::string_view text);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::environment
