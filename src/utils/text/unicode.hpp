// Unicode helpers over UTF-8 text: white-space trimming with the full Unicode
// White_Space set, and lossy decoding that replaces invalid sequences with
// U+FFFD the way the WHATWG/Unicode "maximal subpart" rule does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::utils::text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c);

// Trims Unicode white space at both ends (or one end). Invalid bytes are not
// white space, so trimming stops at them.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

bool is_blank(std::string_view text);  // empty or only white space

bool is_valid_utf8(std::string_view bytes);

// Decodes one scalar value at `bytes[offset]`. On success returns the value and
// sets `length`; on an invalid sequence returns nothing and sets `length` to the
// size of its maximal subpart (at least 1), which lossy decoding replaces by one
// U+FFFD.
std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t offset, std::size_t& length);

void append_utf8(std::string& out, char32_t c);

// Valid input is returned unchanged; every maximal invalid subpart becomes U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

} // namespace tovalo::utils::text
