// The lexical view of a shell command text.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::lexing {

// One entry per byte plus one: at the first byte of each character its UTF-16
// offset, at continuation bytes 0, and last the text's UTF-16 length. Invalid
// bytes count as the text the client receives shows them: each maximal invalid
// subpart is one U+FFFD, one code unit.
std::vector<std::size_t> utf16_offsets_by_byte(std::string_view text);

} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::lexing
