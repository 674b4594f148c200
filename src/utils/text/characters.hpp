// Characters of UTF-8 text beyond trimming: counting and cutting by Unicode
// scalar values, and upper case from ICU (root locale). Beside unicode.hpp
// rather than in it: that header is shared with the browser bridge host, which
// does not link ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovalo::utils::text {

// A maximal invalid UTF-8 subpart counts as one character and is never split.
std::size_t char_count(std::string_view text);
// The first `count` characters (all of them when there are fewer).
std::string_view first_chars(std::string_view text, std::size_t count);

// Unicode letters and numbers (the Alphabetic property or a number category).
bool is_letter_or_number(char32_t c);
// The Unicode Uppercase property.
bool is_uppercase(char32_t c);
// The full upper-case mapping of one character ("ß" gives "SS").
std::string to_upper_full(char32_t c);
// The first character replaced by its full upper-case mapping, the rest
// unchanged; a text that starts with an invalid byte is returned as it is.
std::string upper_case_first(std::string_view text);

} // namespace tovalo::utils::text
