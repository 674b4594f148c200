// Time stamps of records: whole milliseconds since the Unix epoch.
#pragma once

#include <cstdint>

namespace tovalo::utils::dates {

// The system clock in whole milliseconds since 1970-01-01T00:00:00Z
// (truncated); a clock set before 1970 gives 0.
std::int64_t get_timestamp();

} // namespace tovalo::utils::dates
