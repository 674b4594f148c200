/*
 * Classifies, trims, decodes and upper-cases UTF-8 text one character at a time. The trimming
 * functions and decode_lossy step through the text with decode_utf8 and move on by the length it
 * reports; trimming stops at the first character that is invalid or not white space and returns a
 * view into the caller's text, which must outlive it.
 */
#include "utils/text/unicode.hpp"

namespace tovalo::utils::text {

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t length = 0;
        auto c = decode_utf8(text, offset, length);
        if (!c || !is_unicode_whitespace(*c)) break;
        offset += length;
    }
    return text.substr(offset);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the lead byte of the last character (at most 4 bytes).
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        auto c = decode_utf8(text, start, length);
        // The decoded character must end exactly at `end`. For a space followed by a stray 0x80,
        // the step back lands on the space, whose length 1 does not reach `end` 2, so the stray
        // byte is kept and trimming stops.
        if (!c || start + length != end || !is_unicode_whitespace(*c)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::vector<DecodedChar> decode_lossy(std::string_view text) {
    std::vector<DecodedChar> out;
    // A character takes at least one byte, so the byte count is an upper bound and the vector does
    // not grow in the loop.
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t length = 0;
        const auto c = decode_utf8(text, offset, length);
        out.push_back(DecodedChar{c.value_or(kReplacementCharacter), offset, length});
        offset += length;
    }
    return out;
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // U+1680 lies in none of the blocks below and would pass as a letter without this check.
    if (is_unicode_whitespace(c)) return false;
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

std::string to_upper_keywords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        // Bytes of multi-byte characters are 0x80 or higher and cannot match a-z, so going byte by
        // byte leaves them intact.
        if (ch >= 'a' && ch <= 'z') {
            out.push_back(static_cast<char>(ch - 'a' + 'A'));
        } else if (ch == '\xC4' && i + 1 < text.size() && text[i + 1] == '\xB1') { // U+0131 dotless i
            // Two bytes become one here, so offsets in the result may not match those in `text`.
            out.push_back('I');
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

} // namespace tovalo::utils::text
