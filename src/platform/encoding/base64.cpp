/*
 * Turns bytes into Base64 text and back. Encoding gathers three bytes into a 24-bit group, cuts it
 * into four symbols of six bits, and then finishes the one or two bytes left over. Decoding looks
 * characters up in a table built at compile time from the same symbol string the encoder uses, so
 * the two directions agree. It checks the length first, then each symbol, then the spare bits of
 * the last one, and hands out bytes only when all of that has passed.
 */
#include "platform/encoding/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace tovalo::platform::encoding {

namespace {

constexpr std::string_view kStandardSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol values run from 0 to 63, so 0xFF cannot be one. "=" keeps this entry too, as neither
// alphabet contains it.
constexpr std::uint8_t kInvalid = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view symbols) {
    DecodeTable table{};
    for (auto& entry : table) entry = kInvalid;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        // The cast keeps the index within 0 to 255; a plain char may be negative.
        table[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr DecodeTable kStandardTable = make_decode_table(kStandardSymbols);
constexpr DecodeTable kUrlSafeTable = make_decode_table(kUrlSafeSymbols);

std::string_view symbols_of(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::UrlSafe ? kUrlSafeSymbols : kStandardSymbols;
}

// The offending byte as the error text shows it: printable ASCII quoted, anything else in hexadecimal.
std::string show_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F) return fmt::format("'{}'", c);
    return fmt::format("0x{:02X}", byte);
}

AppError invalid_character(std::string_view text, std::size_t offset) {
    return AppError::validation_error(
        fmt::format("invalid base64 character {} at offset {}", show_byte(text[offset]), offset));
}

} // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding) {
    const std::string_view symbols = symbols_of(alphabet);
    std::string out;
    // Rounds up to whole groups: 1 to 3 bytes reserve 4 characters, 4 bytes reserve 8. Unpadded
    // text ends up to two characters shorter.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(symbols[(group >> 18) & 0x3F]);
        out.push_back(symbols[(group >> 12) & 0x3F]);
        out.push_back(symbols[(group >> 6) & 0x3F]);
        out.push_back(symbols[group & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    // The missing bytes count as zero bits. The single byte 0x4D gives the values 19 and 16, so
    // "TQ" and then "==" when padded.
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(symbols[(group >> 18) & 0x3F]);
    out.push_back(symbols[(group >> 12) & 0x3F]);
    if (rest == 2) out.push_back(symbols[(group >> 6) & 0x3F]);
    if (padding == Base64Padding::Padded) out.append(rest == 1 ? "==" : "=");
    return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), alphabet,
                         padding);
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
    const DecodeTable& table = alphabet == Base64Alphabet::UrlSafe ? kUrlSafeTable : kStandardTable;

    // The symbols that carry data: everything before the padding.
    std::size_t data_length = text.size();
    // At most two "=" come off: "TQ==" leaves 2 symbols and "TWE=" leaves 3. In "A===" one "="
    // stays among the data, and the loop refuses it at offset 1.
    if (padding == Base64Padding::Padded) {
        if (text.size() % 4 != 0) {
            return Err(AppError::validation_error(fmt::format("invalid base64 length {}", text.size())));
        }
        while (data_length > 0 && text.size() - data_length < 2 && text[data_length - 1] == '=') --data_length;
    } else if (text.size() % 4 == 1) {
        return Err(AppError::validation_error(fmt::format("invalid base64 length {}", text.size())));
    }
    // From here the data symbols number 4n, 4n + 2 or 4n + 3: a lone symbol
    // (4n + 1) cannot hold a byte and was refused by the length checks.

    std::vector<std::uint8_t> out;
    out.reserve(data_length / 4 * 3 + 2);
    std::uint32_t group = 0;
    std::size_t in_group = 0;
    for (std::size_t i = 0; i < data_length; ++i) {
        const std::uint8_t value = table[static_cast<unsigned char>(text[i])];
        if (value == kInvalid) {
            if (text[i] == '=') {
                return Err(AppError::validation_error(fmt::format("invalid base64 padding at offset {}", i)));
            }
            return Err(invalid_character(text, i));
        }
        // Four symbols fill 24 bits, and the casts below keep the low eight of each shift.
        group = (group << 6) | value;
        if (++in_group == 4) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            in_group = 0;
        }
    }
    if (in_group > 1) {
        const std::size_t last = data_length - 1;
        // Two symbols carry 12 bits for one byte, so 4 are spare; three carry 18 bits for two
        // bytes, so 2 are. "TR==" is refused because R is 17 and 17 & 0x0F is 1; without this
        // check it would decode to the same byte as "TQ==".
        const std::uint32_t unused_bits = in_group == 2 ? 0x0F : 0x03;
        if ((table[static_cast<unsigned char>(text[last])] & unused_bits) != 0) {
            return Err(AppError::validation_error(
                fmt::format("invalid last base64 character {} at offset {}", show_byte(text[last]), last)));
        }
        // The shifts drop those spare bits: 12 bits move down by 4, 18 bits by 10 and by 2.
        if (in_group == 2) {
            out.push_back(static_cast<std::uint8_t>(group >> 4));
        } else {
            out.push_back(static_cast<std::uint8_t>(group >> 10));
            out.push_back(static_cast<std::uint8_t>(group >> 2));
        }
    }
    return out;
}

} // namespace tovalo::platform::encoding
