// Base64 (RFC 4648): the standard alphabet (section 4) and the URL- and
// file-name-safe one (section 5), each with or without "=" padding.
//
// Decoding is strict, so that a damaged or truncated payload is refused rather
// than silently shortened: only the chosen alphabet, no white space or line
// breaks (trim first where a peer may add them), padding exactly as the chosen
// form says, and no stray bits in the last character (every text decodes from
// exactly one encoding). Failures are VALIDATION_ERROR whose detail is the
// decoder's description, for callers that quote it in their own message.
#pragma once

#include "error/app_error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::encoding {

enum class Base64Alphabet : std::uint8_t {
    Standard,  // "+" and "/"
    UrlSafe,   // "-" and "_"
};

enum class Base64Padding : std::uint8_t {
    Padded,    // encoded length a multiple of four, "=" fills the last group
    Unpadded,  // no "=" at all; decoding refuses one
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Padded);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Padded);

// Descriptions: "invalid base64 length 5", "invalid base64 character '!' at
// offset 3", "invalid base64 padding at offset 2", "invalid last base64
// character 'R' at offset 3" (it carries bits beyond the data).
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                Base64Alphabet alphabet = Base64Alphabet::Standard,
                                                Base64Padding padding = Base64Padding::Padded);

} // namespace tovalo::platform::encoding
