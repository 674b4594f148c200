/*
 * Walks UTF-8 text one scalar value at a time. The decoder reports through `length` how far to
 * step for good and bad input alike, and both the validity check and the lossy repair advance by
 * it, so neither has to find the next character boundary itself. The encoder writes the
 * replacement character for the repair.
 */
#include "error/utf8.hpp"

namespace tovalo::error {

// `offset` must be below `bytes.size()`: the first byte is read before any bound is checked, and
// `available` would wrap round for an offset past the end.
std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t offset, std::size_t& length) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[offset + i]); };
    const std::size_t available = bytes.size() - offset;
    const unsigned char b0 = at(0);
    length = 1;
    if (b0 < 0x80) return b0;

    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        width = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        width = 3;
        value = b0 & 0x0F;
        // E0 80 80 would spell U+0000 in three bytes; a second byte from A0 up makes U+0800 the
        // smallest value of this width.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        width = 4;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return std::nullopt;  // continuation byte, C0, C1 or F5..FF
    }

    for (std::size_t i = 1; i < width; ++i) {
        if (i >= available) return std::nullopt;
        const unsigned char b = at(i);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return std::nullopt;
        value = (value << 6) | (b & 0x3F);
        // Keeps the size of the accepted prefix in case the next byte fails: E2 82 41 leaves 2
        // here, so the repair replaces E2 82 as one unit and then reads 41 as "A".
        length = i + 1;
    }
    length = width;
    return value;
}

// The value picks the width, and the range is not checked, so `c` must be a scalar value. U+FFFD
// takes the three-byte branch and gives EF BF BD.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        std::size_t length = 0;
        if (!decode_utf8(bytes, offset, length)) return false;
        offset += length;
    }
    return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        std::size_t length = 0;
        if (decode_utf8(bytes, offset, length)) {
            out.append(bytes.substr(offset, length));
        } else {
            append_utf8(out, kReplacementCharacter);
        }
        offset += length;
    }
    return out;
}

std::string from_utf8_lossy(std::string&& bytes) {
    if (is_valid_utf8(bytes)) return std::move(bytes);
    return from_utf8_lossy(std::string_view(bytes));
}

} // namespace tovalo::error
