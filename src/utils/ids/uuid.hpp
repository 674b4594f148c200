// The program's one generator of random identifiers (version 4 UUIDs) and its
// one general UUID parser. The canonical text form is hyphenated lower case
// (8-4-4-4-12, 36 characters).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::utils::ids {

std::string new_v4_uuid();

// Reads a UUID written in any of the usual forms: hyphenated, the 32 digits
// without hyphens, hyphenated in braces, or hyphenated after "urn:uuid:";
// hexadecimal digits in either case. Returns its canonical text, or nothing
// when the text is none of these forms.
std::optional<std::string> parse_uuid(std::string_view text);

} // namespace tovalo::utils::ids
