/*
 * Pins down how version texts are parsed, ordered and matched against requirements. Parsing a
 * version is strict and wants all three numbers, while a requirement may shorten them, use
 * wildcards and join several comparators with commas. Two orders are tested: compare_precedence
 * ignores build metadata, and compare_total uses it to separate versions that are otherwise equal.
 */
#include "db_utils/migration_system/semver.hpp"

#include <gtest/gtest.h>

namespace tovalo::db_utils::migration_system::semver {
namespace {

// Turns a bad text into a test failure and returns a default Version, so the caller can go on.
// EXPECT is needed because googletest's ASSERT macros work only in functions that return void.
Version v(std::string_view text) {
    auto parsed = parse_version(text);
    EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
    return parsed ? *parsed : Version{};
}

TEST(SemverVersion, StrictParsing) {
    // The build part may have leading zeros, as in "007", but a purely numeric pre-release part
    // may not: "1.2.3-01" is refused below, while "0a" passes because it contains a letter.
    const Version full = v("1.22.333-rc.1+build.007");
    EXPECT_EQ(full.major, 1u);
    EXPECT_EQ(full.minor, 22u);
    EXPECT_EQ(full.patch, 333u);
    EXPECT_EQ(full.pre.text, "rc.1");
    EXPECT_EQ(full.build.text, "build.007");
    EXPECT_TRUE(parse_version("1.2.3-0a"));
    // 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit integer can
    // hold, so it must be refused and not wrap round to 0.
    for (std::string_view bad : {"", "1.2", "1", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
                                 "1.2.3-01", "1.2.3-", "1.2.3-a..b", "1.2.3+", "1.2.3.4", "1.2.x",
                                 "18446744073709551616.0.0", "1.2.3-a_b"}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
}

TEST(SemverVersion, PrecedenceFollowsTheStandardsExample) {
    // Neighbours differ by one rule each: a longer pre-release ranks above its own prefix, numbers
    // rank below words, and beta.2 comes before beta.11 because numeric parts compare as numbers.
    // Each pair is tested in both directions.
    const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",            "1.1.0",         "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_TRUE(compare_total(v(ordered[i]), v(ordered[i + 1])) < 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_TRUE(compare_total(v(ordered[i + 1]), v(ordered[i])) > 0);
    }
    // Build metadata does not change precedence but keeps different texts apart.
    EXPECT_TRUE(compare_precedence(v("1.0.0+a"), v("1.0.0+b")) == 0);
    // In the total order, missing build metadata ranks lowest, and numeric parts compare by value,
    // so +2 comes before +10.
    EXPECT_TRUE(compare_total(v("1.0.0"), v("1.0.0+a")) < 0);
    EXPECT_TRUE(compare_total(v("1.0.0+a"), v("1.0.0+b")) < 0);
    EXPECT_TRUE(compare_total(v("1.0.0+2"), v("1.0.0+10")) < 0);
    EXPECT_TRUE(compare_total(v("1.0.0+b.1"), v("1.0.0+b.1")) == 0);
}

struct MatchCase {
    const char* requirement;
    const char* version;
    bool expected;
};

TEST(SemverRequirement, OperatorTable) {
    // A shortened requirement covers a whole range: ">1.2" refuses 1.2.9 and starts at 1.3.0,
    // while "<=1.2" still accepts 1.2.9. A bare version behaves like a caret, which fixes the
    // leftmost non-zero part, so ^0.2.3 ends before 0.3.0 and ^0.0.3 matches 0.0.3 alone.
    const MatchCase cases[] = {
        {"*", "1.2.3", true},          {" x ", "0.0.1", true},        {"X", "9.9.9", true},
        {"*", "1.2.3-alpha", false},   {"=1.2.3", "1.2.3", true},     {"=1.2.3", "1.2.4", false},
        {"=1.2.3", "1.2.3-a", false},  {"=1.2.3-a", "1.2.3-a", true}, {"=1.2", "1.2.9", true},
        {"=1.2", "1.3.0", false},      {"=1", "1.9.9", true},         {"=1", "2.0.0", false},
        {">1.2.3", "1.2.4", true},     {">1.2.3", "1.2.3", false},    {">1.2", "1.2.9", false},
        {">1.2", "1.3.0", true},       {">1", "1.9.9", false},        {">1", "2.0.0", true},
        {">=1.2.3", "1.2.3", true},    {">=1.2.3", "1.2.2", false},   {">=1.2", "1.2.0", true},
        {">=1.2", "1.1.9", false},     {">=1", "1.0.0", true},        {">=1", "0.9.9", false},
        {"<1.2.3", "1.2.2", true},     {"<1.2.3", "1.2.3", false},    {"<1.2", "1.1.9", true},
        {"<1.2", "1.2.0", false},      {"<1", "0.9.9", true},         {"<1", "1.0.0", false},
        {"<=1.2.3", "1.2.3", true},    {"<=1.2.3", "1.2.4", false},   {"<=1.2", "1.2.9", true},
        {"<=1.2", "1.3.0", false},     {"<=1", "1.9.9", true},        {"<=1", "2.0.0", false},
        {"~1.2.3", "1.2.9", true},     {"~1.2.3", "1.3.0", false},    {"~1.2.3", "1.2.2", false},
        {"~1.2", "1.2.0", true},       {"~1.2", "1.3.0", false},      {"~1", "1.9.0", true},
        {"~1", "2.0.0", false},        {"^1.2.3", "1.9.9", true},     {"1.2.3", "1.9.9", true},
        {"^1.2.3", "2.0.0", false},    {"^1.2.3", "1.2.2", false},    {"^0.2.3", "0.2.9", true},
        {"^0.2.3", "0.3.0", false},    {"0.2.3", "0.2.2", false},     {"^0.0.3", "0.0.3", true},
        {"^0.0.3", "0.0.4", false},    {"^1.2", "1.2.0", true},       {"^1.2", "1.9.0", true},
        {"^1.2", "2.0.0", false},      {"^1.2", "1.1.0", false},      {"^0.2", "0.2.5", true},
        {"0.2", "0.3.0", false},       {"^1", "1.5.0", true},         {"1", "2.0.0", false},
        {"1.*", "1.7.7", true},        {"1.*", "2.0.0", false},       {"1.2.x", "1.2.7", true},
        {"1.2.X", "1.3.0", false},     {"1.x.x", "1.0.0", true},      {">=1.*", "1.0.0", true},
        {">=1.*", "0.9.0", false},     {"<2.x", "1.9.9", true},       {"<2.x", "2.0.0", false},
        {">=1.2.0, <2.0.0", "1.5.0", true}, {">=1.2.0 , <2.0.0", "2.0.0", false},
        {"<2.0.0", "1.3.9", true},     {">= 1.2.3", "1.2.3", true},   {"1.2.3+build.5", "1.2.3", true},
        // A pre-release satisfies only a requirement naming a pre-release of
        // the same MAJOR.MINOR.PATCH.
        {">=1.2.3-alpha", "1.2.3-beta", true}, {">=1.2.3-alpha", "1.2.4-alpha", false},
        {">=1.2.3-alpha", "1.2.4", true},      {"<2.0.0", "2.0.0-rc.1", false},
        {">=1.0.0", "1.5.0-rc.1", false},      {"~1.2.3-beta", "1.2.3-alpha", false},
        {"^1.2.3-beta.2", "1.2.3-beta.11", true},
    };
    for (const auto& c : cases) {
        auto req = parse_requirement(c.requirement);
        // This has to stop the test, because the next line dereferences the requirement. A wrong
        // match result is only noted, so one pass reports every mismatching row.
        ASSERT_TRUE(req) << c.requirement << ": " << req.error();
        EXPECT_EQ(req->matches(v(c.version)), c.expected) << c.requirement << " vs " << c.version;
    }
}

TEST(SemverRequirement, RefusesMalformedRequirements) {
    // A lone wildcard cannot be combined with other comparators, no number may follow a wildcard,
    // and a pre-release needs all three numbers before it. Leading or trailing commas leave an
    // empty comparator, which is refused too.
    for (std::string_view bad : {"", "   ", "v1.2.3", "1.2.3.4", "01.2.3", "*, >=1", ">=1, *", ">=1.2.3,", ",1",
                                 "1.*.3", "1.2-alpha", "abc", ">=", "=>1.2.3", "1.2.3 1.2.4", "*.1", "1.2.3-",
                                 ">=1.2.3-01"}) {
        EXPECT_FALSE(parse_requirement(bad)) << '"' << bad << '"';
    }
    // The text starts with one comparator and the loop adds kMaxComparators - 1 more, so it sits
    // exactly at the limit and parses. One more is refused.
    std::string many = "1";
    for (std::size_t i = 1; i < kMaxComparators; ++i) many += ", 1";
    EXPECT_TRUE(parse_requirement(many));
    EXPECT_FALSE(parse_requirement(many + ", 1"));
}

} // namespace
} // namespace tovalo::db_utils::migration_system::semver
