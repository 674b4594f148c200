// Time stamps of records: whole milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tovalo::utils::dates {

// The system clock in whole milliseconds since 1970-01-01T00:00:00Z
// (truncated); a clock set before 1970 gives 0.
std::int64_t get_timestamp();

// RFC 3339 in UTC with the offset written "+00:00": "2026-05-01T10:20:30+00:00".
// Fractional seconds only when not zero, with 3, 6 or 9 digits, the fewest
// that hold the value exactly: ".5" is written ".500", 1 µs ".000001".
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);
std::string rfc3339_utc_now();

// Epoch milliseconds as RFC 3339 in UTC with exactly three fractional digits
// and "Z": "2025-03-04T05:06:07.089Z". Seconds are floored, so -1 is
// "1969-12-31T23:59:59.999Z". A year outside 0 to 9999 carries its sign and
// at least four digits ("+10000", "-0001"); none outside the years -262143 to
// 262142.
std::optional<std::string> format_rfc3339_millis(std::int64_t millis);

} // namespace tovalo::utils::dates
