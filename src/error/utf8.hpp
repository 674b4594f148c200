// UTF-8 decoding for the lowest layers (error texts, JSON, logs): validation,
// one-character decoding and lossy repair that replaces every maximal invalid
// subpart with U+FFFD, as the Unicode standard and WHATWG recommend.
// They sit under error, which includes nothing else, because an error's
// detail is made valid UTF-8 when the error is made; everything above reaches
// them as platform::text (platform/text/utf8.hpp), and utils/text/unicode
// builds its white-space and trimming helpers on them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::error {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

bool is_valid_utf8(std::string_view bytes);

// Decodes one scalar value at `bytes[offset]`. On success returns the value and
// sets `length`; on an invalid sequence returns nothing and sets `length` to the
// size of its maximal subpart (at least 1), which lossy decoding replaces by one
// U+FFFD.
std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t offset, std::size_t& length);

void append_utf8(std::string& out, char32_t c);

// Valid input is returned unchanged; every maximal invalid subpart becomes U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);
// The same, reusing the string's storage when it is already valid.
std::string from_utf8_lossy(std::string&& bytes);

} // namespace tovalo::error
