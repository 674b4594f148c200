// The few Unicode facts the script splitter needs, without a Unicode library:
// UTF-8 decoding, white space, letters and digits, and upper-casing as far as
// it can turn text into the ASCII keywords the splitter looks for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::db_utils::migration_utils::unicode_text {

struct Char {
    char32_t cp;
    std::size_t offset;
    std::size_t length;
};

// Invalid bytes decode one by one as U+FFFD so that nothing is lost.
std::vector<Char> decode(std::string_view text);
bool is_whitespace(char32_t c);
bool is_alphanumeric(char32_t c);
// ASCII letters upper-cased, and the two non-ASCII letters whose upper case is
// ASCII (dotless i, long s); every other character unchanged.
std::string to_upper(std::string_view text);
// Removes Unicode white space from both ends.
std::string_view trim(std::string_view text);

} // namespace tovalo::db_utils::migration_utils::unicode_text
