// The character-level recognisers of the shell lexer: operators, redirections
// with a numeric descriptor, and quoted parts of words.
#pragma once

#include "chat/presentation/syntax/shell/embedded_ranges/code_range.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::lexing {

// The longest operator that begins `rest`, or none: "<<<", "<<-", ">&", "<&",
// "&>", "&&", "||", ">>", "<<", then the single characters.
std::optional<std::string_view> shell_operator(std::string_view rest);

// The length of digits plus a redirection operator right after them ("2>&1"
// gives 3), or none.
std::optional<std::size_t> numeric_descriptor_redirection_length(std::string_view rest);

// A backslash at `backslash` followed by LF (2) or CR LF (3) is a line
// continuation of that length; 0 otherwise.
std::size_t line_continuation_length(std::string_view text, std::size_t backslash);

struct QuotedLiteral {
    std::size_t next = 0;          // where scanning goes on
    bool clean = false;            // closed, and no line continuation inside
    ByteSpan content;              // between the quotes
    std::size_t value_before = 0;  // length of the value before this part
};

// Reads the single- or double-quoted part opening at `quote`, appending its
// text to `value`; an expansion in double quotes or an unclosed quote clears
// `has_value`.
QuotedLiteral consume_quoted_literal(std::string_view text, std::size_t quote, std::string& value, bool& has_value);

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::lexing
