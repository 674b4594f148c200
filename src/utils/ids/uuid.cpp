/*
 * Draws random bytes from the kernel, makes version 4 UUID text from sixteen of them, and converts
 * between UUID text and its 16 bytes. Parsing first strips a prefix or braces and checks the
 * length, then hands the rest to one digit reader that checks each character. Nothing is kept
 * between calls.
 */
#include "utils/ids/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <random>

namespace tovalo::utils::ids {

namespace {

// The kernel's generator, the one OpenSSL seeds from: start-up makes UUIDs,
// and then loads no cryptography library for them. The sign-in secrets take
// the same bytes.
void fill_random(unsigned char* bytes, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        // The kernel may give fewer bytes than asked, so each turn asks for the rest, from where
        // the last one ended.
        const ssize_t got = ::getrandom(bytes + filled, count - filled, 0);
        if (got > 0) {
            // A signal's interruption is tried again. Zero is tested first because errno means
            // something only after a negative return.
            filled += static_cast<std::size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    if (filled == count) return;
    // Only a kernel that lacks or refuses the call gets here; its random
    // device is then the best source left.
    std::random_device rd;
    // Starts at the first byte still missing, keeping those the kernel gave; each call fills one
    // byte with its low eight bits.
    for (std::size_t i = filled; i < count; ++i) bytes[i] = static_cast<unsigned char>(rd());
}

} // namespace

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    fill_random(reinterpret_cast<unsigned char*>(bytes.data()), count);
    return bytes;
}

std::string new_v4_uuid() {
    std::array<unsigned char, 16> bytes{};
    fill_random(bytes.data(), bytes.size());
    // The upper half of byte 6 holds the version: 0xAB becomes 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become 10, the variant: 0xFF becomes 0xBF, so this digit is
    // always 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    Uuid uuid{};
    for (std::size_t i = 0; i < bytes.size(); ++i) uuid[i] = bytes[i];
    return format_uuid(uuid);
}

std::string format_uuid(const Uuid& uuid) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Indexes count bytes, not digits: a hyphen before byte 4 follows eight digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[uuid[i] >> 4]);
        out.push_back(kHex[uuid[i] & 0xF]);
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

// 32 hex digits, with hyphens after digits 8, 12, 16 and 20 when `hyphenated`.
std::optional<Uuid> read_digits(std::string_view text, bool hyphenated) {
    Uuid uuid{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Positions in the text, earlier hyphens included: the hyphen after digit 12 stands at 13.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_value(text[i]);
        // The digit limit keeps the write below inside the 16 bytes, whatever length is passed.
        if (v < 0 || digit >= 32) return std::nullopt;
        // The first digit of a pair sets the upper half and the second joins it: "a7" stores 0xA0,
        // then 0xA7.
        uuid[digit / 2] = static_cast<std::uint8_t>(digit % 2 == 0 ? v << 4 : uuid[digit / 2] | v);
        ++digit;
    }
    if (digit != 32) return std::nullopt;
    return uuid;
}

} // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
    static constexpr std::string_view kUrn = "urn:uuid:";
    // The prefix matches in lower case only. Alone, with nothing after it, it falls through and
    // fails on its length.
    if (text.size() > kUrn.size() && text.substr(0, kUrn.size()) == kUrn) {
        text.remove_prefix(kUrn.size());
        return text.size() == 36 ? read_digits(text, true) : std::nullopt;
    }
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        // Braces, like the prefix, take the hyphenated form only: 32 bare digits inside them are
        // refused.
        text = text.substr(1, text.size() - 2);
        return text.size() == 36 ? read_digits(text, true) : std::nullopt;
    }
    if (text.size() == 36) return read_digits(text, true);
    if (text.size() == 32) return read_digits(text, false);
    return std::nullopt;
}

} // namespace tovalo::utils::ids
