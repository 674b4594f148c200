/*
 * Decodes UTF-8 and classifies, upper-cases and trims text with plain functions that share no
 * state. `decode` gives each character its byte offset and length, which `trim` uses to cut the
 * original text, while `to_upper` works on the bytes directly.
 */
#include "db_utils/migration_utils/unicode_text.hpp"

namespace tovalo::db_utils::migration_utils::unicode_text {

std::vector<Char> decode(std::string_view s) {
    std::vector<Char> out;
    // Enough for the worst case, since each character takes at least one byte.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = 1;
        char32_t cp = 0xFFFD;
        if (b0 < 0x80) {
            cp = b0;
        } else {
            std::size_t need = 0;
            char32_t min = 0;
            // `min` is the smallest code point that needs this length. The bytes C0 80 would give
            // 0, below 0x80, and are refused as overlong.
            if ((b0 & 0xE0) == 0xC0) { need = 1; cp = b0 & 0x1F; min = 0x80; }
            else if ((b0 & 0xF0) == 0xE0) { need = 2; cp = b0 & 0x0F; min = 0x800; }
            else if ((b0 & 0xF8) == 0xF0) { need = 3; cp = b0 & 0x07; min = 0x10000; }
            bool ok = need > 0 && i + need < s.size();
            if (ok) {
                for (std::size_t k = 1; k <= need; ++k) {
                    if (i + k >= s.size()) { ok = false; break; }
                    const auto b = static_cast<unsigned char>(s[i + k]);
                    if ((b & 0xC0) != 0x80) { ok = false; break; }
                    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to
                    // 0x20AC.
                    cp = (cp << 6) | (b & 0x3F);
                }
            }
            if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                len = need + 1;
            } else {
                cp = 0xFFFD;
                // Only the lead byte is consumed, and decoding resumes at the very next byte, so
                // the offsets cover the input without gaps.
                len = 1;
            }
        }
        out.push_back(Char{cp, i, len});
        i += len;
    }
    return out;
}

bool is_whitespace(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Needed for U+1680, the one white space character that no later range excludes.
    if (is_whitespace(c)) return false;
    // Non-ASCII punctuation and symbol blocks; the rest of the non-ASCII range
    // is taken as letters, which is what scripts hold in identifiers and text.
    if (c <= 0xBF) return c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB9 || c == 0xBA ||
                          (c >= 0xBC && c <= 0xBE);
    if (c == 0xD7 || c == 0xF7) return false;
    if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, symbols, arrows, shapes
    if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
    if (c >= 0xFE30 && c <= 0xFE4F) return false;
    if (c >= 0xFF00 && c <= 0xFF0F) return false;
    if (c == 0xFFFD) return false;
    if (c >= 0x1F000 && c <= 0x1FAFF) return false; // emoji and pictographs
    return true;
}

std::string to_upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch >= 'a' && ch <= 'z') {
            out.push_back(static_cast<char>(ch - 'a' + 'A'));
        } else if (ch == '\xC4' && i + 1 < text.size() && text[i + 1] == '\xB1') { // U+0131 dotless i
            out.push_back('I');
            // Skips the second byte of the pair. The result can be shorter than the input, so
            // offsets into one do not fit the other.
            ++i;
        } else if (ch == '\xC5' && i + 1 < text.size() && text[i + 1] == '\xBF') { // U+017F long s
            out.push_back('S');
            ++i;
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string_view trim(std::string_view text) {
    const auto chars = decode(text);
    std::size_t first = 0;
    while (first < chars.size() && is_whitespace(chars[first].cp)) ++first;
    // Covers empty and all-blank text, and guarantees a character that stops the backward scan.
    if (first == chars.size()) return {};
    std::size_t last = chars.size();
    while (last > first && is_whitespace(chars[last - 1].cp)) --last;
    const std::size_t begin = chars[first].offset;
    const std::size_t end = chars[last - 1].offset + chars[last - 1].length;
    // The result is a view into `text` and lives no longer than it. For a no-break space, "ab" and
    // a blank, `begin` is 2 and `end` is 4.
    return text.substr(begin, end - begin);
}

} // namespace tovalo::db_utils::migration_utils::unicode_text
