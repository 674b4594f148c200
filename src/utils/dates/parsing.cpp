/*
 * Reads a date-time from left to right with a single cursor, pos, which the two helpers move past
 * what they accept. Syntax comes first, then the field ranges, and only then the conversion to
 * epoch milliseconds. The first mismatch ends the parse with nothing.
 */
#include "utils/dates/parsing.hpp"

#include "utils/dates/civil.hpp"

#include <algorithm>
#include <array>

namespace tovalo::utils::dates {

namespace {

// 2000 and year 0 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    // Checked before any character is read, so the loop stays inside the text. On failure pos has
    // not moved.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

bool expect(std::string_view text, std::size_t& pos, std::string_view one_of) {
    // A mismatch or the end of the text leaves pos where it was, so the caller may try something
    // else at the same place, as the offset step does after "Z".
    if (pos >= text.size() || one_of.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

} // namespace

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
    std::size_t pos = 0;
    const auto year = digits(text, pos, 4);
    if (!year || !expect(text, pos, "-")) return std::nullopt;
    const auto month = digits(text, pos, 2);
    if (!month || !expect(text, pos, "-")) return std::nullopt;
    const auto day = digits(text, pos, 2);
    if (!day || !expect(text, pos, "Tt")) return std::nullopt;
    const auto hour = digits(text, pos, 2);
    if (!hour || !expect(text, pos, ":")) return std::nullopt;
    const auto minute = digits(text, pos, 2);
    if (!minute || !expect(text, pos, ":")) return std::nullopt;
    const auto second = digits(text, pos, 2);
    if (!second) return std::nullopt;
    int millis = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Later digits are still consumed, otherwise the end-of-text check would refuse them;
            // ".1239" gives 123.
            if (count < 3) millis = millis * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return std::nullopt;
        // Scales short fractions up to milliseconds: ".5" reads as 5 with count 1, then two rounds
        // make it 500.
        for (std::size_t i = count; i < 3; ++i) millis *= 10;
    }
    int offset_minutes = 0;
    if (expect(text, pos, "Zz")) {
        offset_minutes = 0;
    } else {
        if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        const auto oh = digits(text, pos, 2);
        if (!oh || !expect(text, pos, ":")) return std::nullopt;
        const auto om = digits(text, pos, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        // The sign covers hours and minutes together: "-05:30" gives -330.
        offset_minutes = sign * (*oh * 60 + *om);
    }
    // Text left over after the offset makes the whole input invalid.
    if (pos != text.size()) return std::nullopt;
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be known to be 1 to 12 before it indexes kDays.
    if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
    const int month_days = kDays[static_cast<std::size_t>(*month - 1)] + (*month == 2 && leap(*year) ? 1 : 0);
    // A leap second (":60") stands for the last second of its minute.
    if (*day > month_days || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    // The fields are local time, so the offset is subtracted: 10:00 at +02:00 is 08:00 UTC. days
    // is 64-bit, which keeps the product from overflowing int.
    const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + std::min(*second, 59) -
                                 static_cast<std::int64_t>(offset_minutes) * 60;
    // The fraction counts forward even before 1970: 23:59:59.999 on 1969-12-31 is -1 * 1000 + 999
    // = -1.
    return seconds * 1000 + millis;
}


} // namespace tovalo::utils::dates
