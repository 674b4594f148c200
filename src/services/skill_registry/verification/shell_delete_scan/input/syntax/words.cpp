/*
 * Reduces one raw shell word to the text it stands for, or to no result when an unquoted special
 * character, an unclosed quote or an undecodable body prevents that. A single left-to-right pass
 * finds each quoted section's end with the lexical scanners, decodes its body and appends it.
 */
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/words.hpp"

#include "services/skill_registry/verification/shell_delete_scan/expansion/quoted_text.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax {

// An empty word yields an empty string, not an absent result. For example, a'b *'\c gives ab *c.
std::optional<std::string> literal_shell_word(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    std::size_t pos = 0;
    while (pos < word.size()) {
        const char c = word[pos];
        const char next = pos + 1 < word.size() ? word[pos + 1] : '\0';
        // Tested before the bare dollar below, which refuses the word.
        if (c == '$' && next == '\'') {
            const auto close = ansi_c_quote_end(word, pos);
            if (!close) return std::nullopt;
            const auto body = expansion::decode_ansi_c_body(word.substr(pos + 2, *close - pos - 2));
            if (!body) return std::nullopt;
            out += *body;
            pos = *close + 1;
        } else if (c == '"' || (c == '$' && next == '"')) {
            // In the $"..." form the dollar is dropped and scanning starts one byte later.
            const std::size_t quote = c == '"' ? pos : pos + 1;
            const auto close = double_quote_end(word, quote, 0);
            if (!close) return std::nullopt;
            const auto body = expansion::decode_double_quoted_literal(word.substr(quote + 1, *close - quote - 1));
            if (!body) return std::nullopt;
            out += *body;
            pos = *close + 1;
        } else if (c == '$' || c == '*' || c == '?' || c == '[' || c == ']' || c == '`' || c == '{' || c == '}') {
            // Quoted sections are consumed whole, so only unquoted, unescaped characters get here.
            return std::nullopt;
        } else if (c == '\'') {
            const auto close = single_quote_end(word, pos);
            if (!close) return std::nullopt;
            out += word.substr(pos + 1, *close - pos - 1);
            pos = *close + 1;
        } else if (c == '\\') {
            if (pos + 1 >= word.size()) return std::nullopt;
            // Backslash-newline is a line continuation: both bytes vanish.
            if (next != '\n') out.push_back(next);
            pos += 2;
        } else {
            out.push_back(c);
            ++pos;
        }
    }
    return out;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax
