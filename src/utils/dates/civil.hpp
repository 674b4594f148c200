// Proleptic Gregorian dates on 64-bit day numbers (days since 1970-01-01), for
// years far beyond the ±32767 of std::chrono::year.
#pragma once

#include <cstdint>

namespace tovalo::utils::dates {

struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1 to 12
    unsigned day = 1;    // 1 to 31

    bool operator==(const CivilDate&) const = default;
};

// Days since 1970-01-01 of a date; negative before it.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// The date of a day number; exact for every day whose year fits in 64 bits.
CivilDate civil_from_days(std::int64_t days);

} // namespace tovalo::utils::dates
