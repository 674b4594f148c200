#include "utils/ids/uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace tovalo::utils::ids {

std::string new_v4_uuid() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The OpenSSL generator only fails when it cannot be seeded; the
        // operating system's source is then the best one left.
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0xF]);
    }
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 36 characters with hyphens at 8, 13, 18 and 23, or 32 digits.
std::optional<std::string> canonical_from_digits(std::string_view text, bool hyphenated) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    std::size_t digits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return std::nullopt;
            continue;
        }
        const int v = hex_value(c);
        if (v < 0) return std::nullopt;
        if (digits == 8 || digits == 12 || digits == 16 || digits == 20) out.push_back('-');
        out.push_back(kHex[v]);
        ++digits;
    }
    if (digits != 32) return std::nullopt;
    return out;
}

} // namespace

std::optional<std::string> parse_uuid(std::string_view text) {
    constexpr std::string_view kUrnPrefix = "urn:uuid:";
    if (text.size() == 32) return canonical_from_digits(text, false);
    if (text.size() == 36) return canonical_from_digits(text, true);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return canonical_from_digits(text.substr(1, 36), true);
    if (text.size() == kUrnPrefix.size() + 36 && text.starts_with(kUrnPrefix))
        return canonical_from_digits(text.substr(kUrnPrefix.size()), true);
    return std::nullopt;
}

} // namespace tovalo::utils::ids
