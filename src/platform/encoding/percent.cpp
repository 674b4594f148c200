/*
 * Decodes "%XX" sequences in one pass and writes form-encoded text, either for one value or for a
 * list of pairs joined from such values. It works on single bytes, so a UTF-8 character becomes
 * several "%XX".
 */
#include "platform/encoding/percent.hpp"

namespace tovalo::platform::encoding {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" passes, while a final "%4" is copied as it
        // stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // The decoded byte is not read again, so "%2541" becomes "%41" and not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7F too.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                           byte == '*' || byte == '-' || byte == '.' || byte == '_';
        if (plain) {
            out.push_back(c);
        } else if (byte == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out;
}

std::string form_urlencode_pairs(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        // Even an empty key and value leave "=" behind, so from the second pair on the separator
        // is written.
        if (!out.empty()) out.push_back('&');
        out += form_urlencode(key);
        out.push_back('=');
        out += form_urlencode(value);
    }
    return out;
}

} // namespace tovalo::platform::encoding
