/*
 * Turns clock readings and epoch milliseconds into numbers or RFC 3339 text, always in UTC. A
 * system_clock time point is split by the chrono calendar types, while a plain millisecond count
 * goes through the floor helpers and civil_from_days. Both ways round down, so times before 1970
 * still get a time of day between 00:00:00 and 23:59:59. No state is shared between calls.
 */
#include "utils/dates/formatting.hpp"

#include "utils/dates/civil.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tovalo::utils::dates {

std::int64_t get_timestamp() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto nanos = floor<nanoseconds>(time);
    // Rounding down rather than towards zero keeps nanos - day in [0, 24 h) before 1970 too.
    const auto day = floor<days>(nanos);
    const year_month_day date{day};
    const hh_mm_ss clock{nanos - day};
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    const auto fraction = clock.subseconds().count();
    // Zero divides evenly by everything, hence the extra test in each branch. 250,000 ns fails the
    // first test, passes the second and gives ".000250"; 1,500 ns fails both and gives
    // ".000001500".
    if (fraction % 1'000'000 == 0 && fraction != 0) text += fmt::format(".{:03}", fraction / 1'000'000);
    else if (fraction % 1'000 == 0 && fraction != 0) text += fmt::format(".{:06}", fraction / 1'000);
    else if (fraction != 0) text += fmt::format(".{:09}", fraction);
    return text + "+00:00";
}

std::string rfc3339_utc_now() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

namespace {

constexpr std::int64_t kFirstYear = -262143;
constexpr std::int64_t kLastYear = 262142;

// Division rounded towards minus infinity.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    // C++ division truncates: -1 / 1000 is 0 with remainder -1, so one is taken off; -1000 / 1000
    // is exact and stays -1. This holds for positive divisors only.
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// The remainder of that division, in [0, divisor). Taken from `%` rather than
// as value - quotient * divisor: near the ends of the range that product
// overflows.
std::int64_t floor_mod(std::int64_t value, std::int64_t divisor) {
    const std::int64_t remainder = value % divisor;
    return remainder < 0 ? remainder + divisor : remainder;
}

} // namespace

std::optional<std::string> format_rfc3339_millis(std::int64_t millis) {
    // For -1 this gives seconds -1, fraction 999, days -1 and second_of_day 86399, which prints as
    // 23:59:59.999.
    const std::int64_t seconds = floor_div(millis, 1000);
    const std::int64_t fraction = floor_mod(millis, 1000);
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t second_of_day = floor_mod(seconds, 86400);
    const CivilDate date = civil_from_days(days);
    if (date.year < kFirstYear || date.year > kLastYear) return std::nullopt;
    // The width of 5 counts the sign, so four digits remain for the year.
    const std::string year = date.year >= 0 && date.year <= 9999 ? fmt::format("{:04}", date.year)
                                                                   : fmt::format("{:+05}", date.year);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, date.month, date.day, second_of_day / 3600,
                       second_of_day / 60 % 60, second_of_day % 60, fraction);
}

} // namespace tovalo::utils::dates
