// Commands that run another command (sudo, nice, timeout, ...): skipping their
// options, each with its own tables, to the word where the wrapped command
// starts. An option that makes the wrapper run nothing, or anything that
// cannot be read statically, makes the wrapper opaque.
#pragma once

#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::wrappers {

using input::syntax::ShellWord;
using Words = std::span<const ShellWord>;
using OptionNames = std::span<const std::string_view>;

struct WrapperStep {
    enum class Kind {
        NotWrapper,  // the word names the program itself
        Next,  // the wrapped command starts at `index` (possibly past the last word)
        Opaque,  // what runs cannot be told, or nothing runs
    };
    Kind kind = Kind::NotWrapper;
    std::size_t index = 0;

    bool operator==(const WrapperStep&) const = default;
};

// A wrapper's option syntax: letters and long options that take an argument,
// and the options with which it runs no command.
struct OptionTables {
    std::string_view letters_with_argument;
    OptionNames long_options_with_argument;
    OptionNames stop_options;
};

// The option tables of `time` used as a shell grammar word.
const OptionTables& time_option_tables();

// The index of the first word after the options that start at `start`;
// absent for a stop option.
std::optional<std::size_t> skip_wrapper_options(Words words, std::size_t start, const OptionTables& tables);

// `executable` is the static text of word `index`.
WrapperStep wrapper_step(Words words, std::size_t index, std::string_view executable);

// An exact entry, else the single entry the name is a prefix of.
std::optional<std::string_view> unique_long_option(std::string_view name, OptionNames table);

// For a word such as --output="$x": the accepted long option named before its
// first '='.
std::optional<std::string_view> dynamic_attached_long_option(std::string_view raw, OptionNames table,
                                                             OptionNames accepted);

// For a word such as -o"$x": letters from `letters` followed by dynamic text.
bool dynamic_attached_short_option(std::string_view raw, std::string_view letters);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::wrappers
