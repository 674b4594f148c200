// The options of `env` and the variables a command's words assign, as far as
// the delete scan follows `env -S` strings.
#pragma once

#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

#include <cstddef>
#include <map>
#include <span>
#include <string>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::command_prefix::
    environment_options {

using input::syntax::ShellWord;
using Words = std::span<const ShellWord>;

struct EnvOptionScan {
    enum class Kind {
        Continue,  // the options end before `next`
        SplitString,  // -S / --split-string: `text` from the word at `offset`, then `next`
        Opaque,
    };
    Kind kind = Kind::Opaque;
    std::string text;
    std::size_t offset = 0;
    std::size_t next = 0;

    bool operator==(const EnvOptionScan&) const = default;
};

EnvOptionScan scan_env_options(Words words, std::size_t start);

// NAME=value pairs among the literal words before `end`; a later assignment wins.
std::map<std::string, std::string> scalar_environment_values(Words words, std::size_t end);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::command_prefix::environment_options
