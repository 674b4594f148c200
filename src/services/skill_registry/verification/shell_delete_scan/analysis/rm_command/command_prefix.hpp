// Finding the word that names the program a simple command runs: variable
// assignments and shell grammar words in front of it are passed over, and a
// word's static text is worked out from its quoting and brace lists.
#pragma once

#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::command_prefix {

using input::syntax::ShellWord;
using Words = std::span<const ShellWord>;

// The word's literal value, or else its only fully known expansion.
std::optional<std::string> statically_resolved_word(std::string_view text);

// The part after the last '/' (empty when the text ends with '/').
std::string_view command_basename(std::string_view text);

// NAME=value, NAME+=value and NAME[subscript]=value.
bool is_assignment(std::string_view text);

// The first word at or after `start` that is not an assignment, judged on the
// raw text; the environment form judges the static value and also stops at a
// word without one.
std::size_t skip_shell_assignments(Words words, std::size_t start);
std::size_t skip_environment_assignments(Words words, std::size_t start);

// The index after the grammar word at `index` ("!", "if", "time -p", ...),
// absent when there is none.
std::optional<std::size_t> skip_grammar_prefix(Words words, std::size_t index);

// The first index after the leading assignments and grammar words.
std::size_t skip_command_prefix(Words words);

// The static text of the word at `index`, taking the first word its brace
// lists would produce.
std::optional<std::string> executable_at(Words words, std::size_t index);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::analysis::rm_command::command_prefix
