// Percent-encoding of HTML form data, and percent-decoding as URLs and header lists use it: "%XX" becomes its byte,
// while a "%" that is not followed by two hex digits stays as it is, and so
// does "+". The result may hold any byte (NUL and invalid UTF-8 included):
// callers check what they need.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <string_view>

namespace tovalo::platform::encoding {

std::string percent_decode(std::string_view text);

// The application/x-www-form-urlencoded form of `text`, as an HTML form sends
// it: ASCII letters, digits and "*-._" as they are, a space as "+", every
// other byte as "%XX" (upper-case hexadecimal).
std::string form_urlencode(std::string_view text);
// "k1=v1&k2=v2", each key and value form-encoded, in the given order.
std::string form_urlencode_pairs(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

} // namespace tovalo::platform::encoding
