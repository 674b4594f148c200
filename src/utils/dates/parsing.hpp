// Reading RFC 3339 date-time texts: the program's one reader, for peers that
// send times as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovalo::utils::dates {

// Milliseconds since the Unix epoch of "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"
// ("t" and "z" in either case); digits past the milliseconds are dropped, a
// leap second (":60") stands for the last second of its minute. Nothing for
// any other text.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

} // namespace tovalo::utils::dates
