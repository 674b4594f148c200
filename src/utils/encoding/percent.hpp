// Percent-decoding as URLs and header lists use it: "%XX" becomes its byte,
// while a "%" that is not followed by two hex digits stays as it is, and so
// does "+". The result may hold any byte (NUL and invalid UTF-8 included):
// callers check what they need.
#pragma once

#include <string>
#include <string_view>

namespace tovalo::utils::encoding {

std::string percent_decode(std::string_view text);

} // namespace tovalo::utils::encoding
