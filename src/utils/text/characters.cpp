/*
 * Counts, cuts, classifies and upper-cases text by code point, not by byte. UTF-8 is read and
 * written through the platform helpers, while character properties and case mapping come from ICU,
 * which works on UTF-16. That is why to_upper_full converts to UTF-16 and back, and
 * upper_case_first relies on it for the one character it changes.
 */
#include "utils/text/characters.hpp"

#include "platform/text/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>

namespace tovalo::utils::text {

using platform::text::append_utf8;
using platform::text::decode_utf8;

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t length = 1;
        decode_utf8(text, offset, length);
        offset += length;
        // Counted whether or not the decoding succeeded; a letter followed by a combining accent
        // counts as two.
        ++count;
    }
    return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t offset = 0;
    for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) {
        std::size_t length = 1;
        decode_utf8(text, offset, length);
        offset += length;
    }
    // The cut falls between decoded characters; a count beyond the end gives the whole text, as a
    // view into it.
    return text.substr(0, offset);
}

bool is_letter_or_number(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    // The number mask covers more than decimal digits, for example Roman numeral characters and
    // fractions such as ½.
    return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) != 0 || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

bool is_uppercase(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

std::string to_upper_full(char32_t c) {
    std::array<UChar, 2> source{};
    int32_t source_length = 0;
    UBool failed = false;
    // A character above U+FFFF takes two units; a value above U+10FFFF sets failed and is passed
    // on without case mapping.
    U16_APPEND(source.data(), source_length, 2, static_cast<UChar32>(c), failed);
    std::string out;
    if (failed) {
        append_utf8(out, c);
        return out;
    }
    // No single character maps to more than three.
    std::array<UChar, 16> upper{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), source.data(),
                                        source_length, "", &status);
    if (U_FAILURE(status) || length > static_cast<int32_t>(upper.size())) {
        append_utf8(out, c);
        return out;
    }
    // U16_NEXT moves i by one or two units, so the loop has no step of its own.
    for (int32_t i = 0; i < length;) {
        UChar32 cp = 0;
        U16_NEXT(upper.data(), i, length, cp);
        append_utf8(out, static_cast<char32_t>(cp));
    }
    return out;
}

std::string upper_case_first(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    std::size_t length = 0;
    const auto first = decode_utf8(text, 0, length);
    if (!first) {
        return std::string(text);  // an invalid byte stays as it is
    }
    // The result can have more characters than the input: ßa becomes SSa.
    return to_upper_full(*first) + std::string(text.substr(length));
}

} // namespace tovalo::utils::text
