/*
 * Answers questions about shell text at one position: which operator begins there, whether digits
 * lead into a redirection, how long a line continuation is, and where a quoted part ends. The
 * functions keep no state of their own and return lengths, views or positions, so the caller moves
 * its own cursor.
 */
#include "chat/presentation/syntax/shell/embedded_ranges/lexing/scanning.hpp"

#include <array>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::lexing {

namespace {

// The first match wins, so an operator has to stand before its own prefixes: "<<<" before "<<",
// and "<<" before "<".
constexpr std::array<std::string_view, 18> kOperators{"<<<", "<<-", ">&", "<&", "&>", "&&", "||", ">>", "<<",
                                                      "&",   "(",   ")",  ";",  "<",  ">",  "{",  "|",  "}"};

constexpr std::array<std::string_view, 9> kDescriptorRedirections{"<<-", "<<<", ">>", "<<", ">&", "<&", "&>", "<", ">"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::size_t line_continuation_length(std::string_view text, std::size_t backslash) {
    // `backslash` must index a character of `text`: substr accepts a start equal to the size and
    // gives an empty view, but throws past it.
    if (text.substr(backslash + 1, 1) == "\n") return 2;
    if (text.substr(backslash + 1, 2) == "\r\n") return 3;
    return 0;
}

std::optional<std::string_view> shell_operator(std::string_view rest) {
    for (const auto op : kOperators) {
        if (rest.starts_with(op)) return op;
    }
    return std::nullopt;
}

std::optional<std::size_t> numeric_descriptor_redirection_length(std::string_view rest) {
    std::size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    // Digits at the very end are a plain number, such as the 2 in "echo 2".
    if (digits == 0 || digits == rest.size()) return std::nullopt;
    const auto op = shell_operator(rest.substr(digits));
    if (!op) return std::nullopt;
    // An operator after the digits is not enough: "2&&" finds "&&", which does not redirect, and
    // gives none.
    for (const auto redirection : kDescriptorRedirections) {
        if (*op == redirection) return digits + op->size();
    }
    return std::nullopt;
}

QuotedLiteral consume_quoted_literal(std::string_view text, std::size_t quote, std::string& value, bool& has_value) {
    const char q = text[quote];
    QuotedLiteral out;
    out.value_before = value.size();
    out.content = {quote + 1, quote + 1};
    bool clean = true;
    std::size_t i = quote + 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == q) {
            out.next = i + 1;
            out.clean = clean;
            out.content = {quote + 1, i};
            return out;
        }
        if (q == '"') {
            if (c == '$' || c == '`') {
                // The character is still appended and the scan goes on, because the closing quote
                // has to be found either way.
                has_value = false;
            } else if (c == '\\') {
                if (const std::size_t skip = line_continuation_length(text, i)) {
                    clean = false;
                    i += skip;
                    continue;
                }
                if (i + 1 < text.size()) {
                    const char next = text[i + 1];
                    // Before other characters the backslash stays in the value: "\d" in double
                    // quotes yields both characters.
                    if (next == '$' || next == '`' || next == '"' || next == '\\') {
                        value += next;
                        i += 2;
                        continue;
                    }
                }
            }
        }
        value += c;
        ++i;
    }
    // Never closed: the rest of the text belongs to the word.
    has_value = false;
    out.next = text.size();
    out.clean = false;
    out.content = {quote + 1, text.size()};
    return out;
}

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::lexing
