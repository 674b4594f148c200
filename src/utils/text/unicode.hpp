// Unicode helpers over UTF-8 text: white-space trimming with the full Unicode
// White_Space set, and lossy decoding that replaces invalid sequences with
// U+FFFD the way the WHATWG/Unicode "maximal subpart" rule does.
#pragma once

#include "platform/text/utf8.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::utils::text {

using platform::text::kReplacementCharacter;

// U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c);

// Trims Unicode white space at both ends (or one end). Invalid bytes are not
// white space, so trimming stops at them.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

bool is_blank(std::string_view text);  // empty or only white space

// Every character with its byte range; each maximal invalid subpart is one U+FFFD.
struct DecodedChar {
    char32_t cp;
    std::size_t offset;
    std::size_t length;
};
std::vector<DecodedChar> decode_lossy(std::string_view text);

// Letters and digits as far as scanning words of SQL scripts needs: ASCII
// exactly; beyond ASCII everything but white space, the punctuation and
// symbol blocks, U+FFFD and pictographs counts as a letter.
bool is_alphanumeric(char32_t c);

// ASCII letters upper-cased, and the two non-ASCII letters whose upper case is
// ASCII (dotless i, long s); every other character unchanged. Enough to match
// text against ASCII keywords as full Unicode upper-casing would.
std::string to_upper_keywords(std::string_view text);

// The full Unicode lower-case mapping (String.toLowerCase without a locale):
// U+0130 becomes "i" and a combining dot above, a capital sigma that ends a
// word becomes the final form. Bytes that are not valid UTF-8 stay as they are.
std::string to_lower(std::string_view text);

// Decoding and lossy repair live in the platform layer, where error texts need them.
using platform::text::append_utf8;
using platform::text::decode_utf8;
using platform::text::from_utf8_lossy;
using platform::text::is_valid_utf8;

} // namespace tovalo::utils::text
