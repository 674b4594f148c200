// Static decoding of the two quoted forms whose value a shell can know
// without running anything: the body of an ANSI-C string ($'...') and the
// body of a double-quoted string that holds no expansion. The delete scan
// compares quoted words with literal values through these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion {

struct HexEscape {
    char32_t value;
    std::size_t end;  // position after the last digit read
};

// Reads 1 to `max_digits` hexadecimal digits at `start`. Absent when there is
// no digit or the value is not a Unicode scalar value.
std::optional<HexEscape> decode_hex_escape(std::string_view text, std::size_t start, std::size_t max_digits);

// Absent for a trailing backslash or a \x, \u, \U escape without a valid value.
std::optional<std::string> decode_ansi_c_body(std::string_view body);

// Absent when the body still holds an unescaped `$` or backquote (it expands
// at run time) or ends in a lone backslash.
std::optional<std::string> decode_double_quoted_literal(std::string_view body);

} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion
