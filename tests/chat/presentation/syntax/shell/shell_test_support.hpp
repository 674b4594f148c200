// Short renderings of lexemes and ranges, so that table rows read as text.
#pragma once

#include "chat/presentation/syntax/shell/embedded_ranges/code_range.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/lexing/shell_lexemes.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::testing {

using embedded_ranges::ByteSpan;
using embedded_ranges::lexing::ShellLexeme;

// Operators as their text ("\n" as "NL"), words as their value or "?" without one.
inline std::vector<std::string> render(std::span<const ShellLexeme> lexemes) {
    std::vector<std::string> out;
    for (const auto& lexeme : lexemes) {
        if (!lexeme.is_word()) {
            out.push_back(lexeme.op == "\n" ? "NL" : std::string(lexeme.op));
        } else {
            out.push_back(lexeme.value ? *lexeme.value : "?");
        }
    }
    return out;
}

inline std::string slice(std::string_view text, const ByteSpan& span) {
    return std::string(text.substr(span.start, span.end - span.start));
}

} // namespace tovalo::chat::presentation::syntax::shell::testing
