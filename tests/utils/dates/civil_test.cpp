/*
 * Checks the conversion between day numbers and calendar dates, and the millisecond timestamps
 * written and read on top of it. Day 0 is 1970-01-01, and the calendar runs on backwards through a
 * year 0 into negative years.
 */
#include "utils/dates/civil.hpp"
#include "utils/dates/formatting.hpp"
#include "utils/dates/parsing.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovalo::utils::dates {
namespace {

// The days sit on edges: -719468 is 1 March of year 0, where a 400-year cycle begins when years
// are counted from March, and 11016 is the leap day of 2000.
TEST(CivilDays, RoundTripAcrossErasAndTheEpoch) {
    const std::int64_t days[] = {0, -1, 59, 60, -719468, -719469, 11016, 2932896, -95'739'000, 95'739'000,
                                 std::numeric_limits<std::int64_t>::max() / 400};
    for (std::int64_t day : days) {
        const CivilDate date = civil_from_days(day);
        EXPECT_EQ(days_from_civil(date.year, date.month, date.day), day) << day;
    }
    EXPECT_EQ(civil_from_days(0), (CivilDate{1970, 1, 1}));
    EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
    EXPECT_EQ(civil_from_days(days_from_civil(2000, 2, 29)), (CivilDate{2000, 2, 29}));
    // Stepping back from 1 March shows the leap rule below zero: year -1 has no 29 February, year
    // -4 has one.
    EXPECT_EQ(civil_from_days(days_from_civil(-1, 3, 1) - 1), (CivilDate{-1, 2, 28}));
    EXPECT_EQ(civil_from_days(days_from_civil(-4, 3, 1) - 1), (CivilDate{-4, 2, 29}));
}

// Times before the epoch round down to the second, so the fraction stays positive: -1001 ms is
// second -2 plus 999 ms, written 23:59:58.999.
TEST(Rfc3339Millis, ThreeDigitsAndZ) {
    struct Case {
        std::int64_t millis;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {-1000, "1969-12-31T23:59:59.000Z"},
        {-1001, "1969-12-31T23:59:58.999Z"},
        {1741064767089, "2025-03-04T05:06:07.089Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, "+10000-01-01T00:00:00.000Z"},
        {-62167219200000, "0000-01-01T00:00:00.000Z"},
        {-62167219200001, "-0001-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_millis(c.millis), std::optional<std::string>(c.text)) << c.millis;
        // Only the years 0000 to 9999 are read back; the cases outside carry a sign and are
        // checked for writing alone.
        if (c.millis >= -62167219200000 && c.millis <= 253402300799999) {
            EXPECT_EQ(parse_rfc3339_millis(c.text), c.millis) << "read back " << c.text;
        }
    }
}

TEST(Rfc3339Millis, TheYearsMinus262143To262142AndNoFurther) {
    constexpr std::int64_t kDay = 86'400'000;
    const std::int64_t first = days_from_civil(-262143, 1, 1) * kDay;
    const std::int64_t last = days_from_civil(262143, 1, 1) * kDay - 1;
    EXPECT_EQ(format_rfc3339_millis(first), "-262143-01-01T00:00:00.000Z");
    EXPECT_EQ(format_rfc3339_millis(last), "+262142-12-31T23:59:59.999Z");
    EXPECT_EQ(format_rfc3339_millis(first - 1), std::nullopt);
    EXPECT_EQ(format_rfc3339_millis(last + 1), std::nullopt);
    // The extreme inputs must also give an empty result.
    EXPECT_EQ(format_rfc3339_millis(std::numeric_limits<std::int64_t>::min()), std::nullopt);
    EXPECT_EQ(format_rfc3339_millis(std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

} // namespace
} // namespace tovalo::utils::dates
