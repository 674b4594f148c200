/*
 * Decodes quoted bodies from left to right into the bytes they stand for. Both string decoders
 * take the text without its surrounding quotes and consume a backslash together with the character
 * after it, so an escaped character is not looked at a second time. They give a complete value or
 * none: one part that cannot be decoded discards what was built so far.
 */
#include "services/skill_registry/verification/shell_delete_scan/expansion/quoted_text.hpp"

#include "utils/text/unicode.hpp"

#include <cstdint>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion {
namespace {

std::optional<unsigned> hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

} // namespace

// Stops at the first byte that is not a digit or after `max_digits`, whichever comes first.
// `max_digits` must not exceed 8, or the 32-bit value could wrap before it is checked.
std::optional<HexEscape> decode_hex_escape(std::string_view text, std::size_t start, std::size_t max_digits) {
    std::uint32_t value = 0;
    std::size_t pos = start;
    while (pos < text.size() && pos - start < max_digits) {
        const auto digit = hex_digit_value(text[pos]);
        if (!digit) break;
        // Eight digits fit in 32 bits, so the value cannot wrap before the range check.
        value = value * 16 + *digit;
        ++pos;
    }
    // Covers a `start` at the end of the text as well as a first byte that is no digit.
    if (pos == start) return std::nullopt;
    // Surrogates and values above 0x10FFFF have no valid UTF-8 form, so they must not reach
    // append_utf8.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return HexEscape{static_cast<char32_t>(value), pos};
}

std::optional<std::string> decode_ansi_c_body(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    std::size_t pos = 0;
    while (pos < body.size()) {
        const char c = body[pos];
        if (c != '\\') {
            out.push_back(c);
            ++pos;
            continue;
        }
        // Checked before the next byte is read, which keeps `body[pos + 1]` in range.
        if (pos + 1 >= body.size()) return std::nullopt;
        const char e = body[pos + 1];
        // The position moves past the escape letter before the switch, so the numeric cases below
        // start at their next unread digit.
        pos += 2;
        switch (e) {
            case 'a': out.push_back('\x07'); break;
            case 'b': out.push_back('\x08'); break;
            case 'e':
            case 'E': out.push_back('\x1B'); break;
            case 'f': out.push_back('\x0C'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'v': out.push_back('\x0B'); break;
            case '\\':
            case '\'':
            case '"':
            case '?': out.push_back(e); break;
            case '\n': break;
            case 'x':
            case 'u':
            case 'U': {
                // The digit limit decides where the escape ends: `\x414` is `A` followed by a
                // plain `4`.
                const std::size_t max_digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                const auto escape = decode_hex_escape(body, pos, max_digits);
                if (!escape) return std::nullopt;
                utils::text::append_utf8(out, escape->value);
                pos = escape->end;
                break;
            }
            default:
                if (is_octal_digit(e)) {
                    // `e` is already the first octal digit, so at most two more are read. For
                    // `\101` the value goes 1, 1 * 8 + 0 = 8, 8 * 8 + 1 = 65, which is `A`.
                    unsigned value = static_cast<unsigned>(e - '0');
                    for (int extra = 0; extra < 2 && pos < body.size() && is_octal_digit(body[pos]); ++extra) {
                        value = value * 8 + static_cast<unsigned>(body[pos] - '0');
                        ++pos;
                    }
                    utils::text::append_utf8(out, static_cast<char32_t>(value));
                } else {
                    // An escape not handled above keeps its backslash, so `\q` stays two
                    // characters. If `e` begins a multibyte character, the loop copies the
                    // remaining bytes as ordinary ones.
                    out.push_back('\\');
                    out.push_back(e);
                }
        }
    }
    return out;
}

std::optional<std::string> decode_double_quoted_literal(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    std::size_t pos = 0;
    while (pos < body.size()) {
        const char c = body[pos];
        // An escaped `$` or backquote does not get here, because the step at the end of the loop
        // passes both bytes at once. A bare `$` is refused even as the last character.
        if (c == '$' || c == '`') return std::nullopt;
        if (c != '\\') {
            out.push_back(c);
            ++pos;
            continue;
        }
        if (pos + 1 >= body.size()) return std::nullopt;
        const char e = body[pos + 1];
        if (e == '"' || e == '$' || e == '\\' || e == '`') {
            out.push_back(e);
        } else if (e != '\n') {
            // Other escapes stay as written inside double quotes. A backslash before a newline
            // matches neither branch, so both bytes vanish as a line continuation.
            out.push_back('\\');
            out.push_back(e);
        }
        pos += 2;
    }
    return out;
}

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion
