// Whether a simple command is `rm` with both the recursive and the force
// option, and which operands it then deletes.
#pragma once

#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::operands {

using input::syntax::ShellWord;
using Words = std::span<const ShellWord>;

struct RecursiveForceOperands {
    // One brace-expansion result per word; empty unless both options were given.
    std::vector<ShellWord> operands;
    // The offset of the executable word, present exactly when the command runs rm.
    std::optional<std::size_t> command_offset;

    bool operator==(const RecursiveForceOperands&) const = default;
};

// The index of the word that names the program, through assignments, grammar
// words and wrapper commands; absent when it cannot be told or there is none.
std::optional<std::size_t> explicit_executable_index(Words words);

// A command whose words cannot be brace-expanded counts as deleting "/".
RecursiveForceOperands recursive_force_operands(Words words);

// True when `argument` is an option of rm; sets the flags it names.
bool apply_option(std::string_view argument, bool& recursive, bool& force);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::operands
