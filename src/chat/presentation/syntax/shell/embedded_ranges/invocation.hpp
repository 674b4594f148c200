// The command word of one segment and its arguments, looking through leading
// assignments, control words, redirections and env.
#pragma once

#include "chat/presentation/syntax/shell/embedded_ranges/interpreters.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/lexing/shell_lexemes.hpp"

#include <cstddef>
#include <optional>
#include <span>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::invocation {

using interpreters::Invocation;
using lexing::ShellLexeme;

// The index of the command word after assignments, control words and
// redirections with their targets; the lexeme count when none follows; none
// at an operator that is not a redirection with a word after it.
std::optional<std::size_t> command_prefix_end(std::span<const ShellLexeme> segment);

// The command word and the lexemes after it; through env's assignments and
// known options ("-S" and its kin give none).
std::optional<Invocation> invocation_in_segment(std::span<const ShellLexeme> segment);

// The content of the quoted string that env is told to split with "-S" or
// "--split-string"; none otherwise.
std::optional<ByteSpan> env_split_string_in_segment(std::span<const ShellLexeme> segment);

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::invocation
