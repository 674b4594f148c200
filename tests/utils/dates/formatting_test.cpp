/*
 * Checks the current time in milliseconds and the text form of a UTC time with the offset
 * "+00:00". The fraction is left out when it is zero and otherwise takes the shortest of three,
 * six or nine digits that loses nothing.
 */
#include "utils/dates/formatting.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tovalo::utils::dates {
namespace {

TEST(GetTimestamp, WholeMillisecondsOfTheSystemClock) {
    using namespace std::chrono;
    // Two readings of the same clock enclose the call. Equality is allowed because all three may
    // fall in one millisecond.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const auto stamp = get_timestamp();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_GT(stamp, 1'600'000'000'000); // milliseconds, not seconds
}

TEST(FormatRfc3339Utc, FractionOnlyWhenNotZeroInThreeSixOrNineDigits) {
    using namespace std::chrono;
    const sys_seconds base = sys_days{2026y / May / 1} + 10h + 20min + 30s;
    const struct {
        nanoseconds fraction;
        const char* text;
    } cases[] = {
        {0ns, "2026-05-01T10:20:30+00:00"},
        {500ms, "2026-05-01T10:20:30.500+00:00"},
        {1ms, "2026-05-01T10:20:30.001+00:00"},
        {1us, "2026-05-01T10:20:30.000001+00:00"},
        {123'456us, "2026-05-01T10:20:30.123456+00:00"},
        {1ns, "2026-05-01T10:20:30.000000001+00:00"},
        {999'999'999ns, "2026-05-01T10:20:30.999999999+00:00"},
    };
    for (const auto& c : cases) {
        // The cast brings the sum to the clock's own precision. The cases with single nanoseconds
        // need a system clock that counts them, as the one in libstdc++ does.
        EXPECT_EQ(format_rfc3339_utc(time_point_cast<system_clock::duration>(base + c.fraction)), c.text);
    }
    EXPECT_EQ(format_rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(format_rfc3339_utc(sys_days{2024y / February / 29} + 23h + 59min + 59s), "2024-02-29T23:59:59+00:00");
}

} // namespace
} // namespace tovalo::utils::dates
