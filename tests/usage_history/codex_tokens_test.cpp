// Reading the app-server's "account/usage/read" answer and the one-entry
// cache of the last reading.
#include "usage_history/codex_tokens.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::usage_history::codex_tokens {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// 2024-05-30 15:00 UTC.
const std::chrono::system_clock::time_point kToday =
    std::chrono::sys_days{std::chrono::year{2024} / 5 / 30} + std::chrono::hours{15};

// A count that is missing or null reads as 0, but the buckets keep the difference between no
// answer and an empty one: absent or null gives no list, while [] gives an empty list.
TEST(CodexTokenUsageParse, SummaryNumbersDefaultToZero) {
    struct Case {
        const char* answer;
        // In order: the daily list, lifetime tokens, peak day, current streak, longest streak. The
        // first row therefore reads 900, 80, 3, 9 with no list.
        CodexTokenUsage expected;
    } cases[] = {
        {R"({"summary":{"lifetimeTokens":900,"peakDailyTokens":80,"currentStreakDays":3,"longestStreakDays":9}})",
         {std::nullopt, 900, 80, 3, 9}},
        {R"({"summary":{}})", {std::nullopt, 0, 0, 0, 0}},
        {R"({"summary":{"lifetimeTokens":null,"peakDailyTokens":5},"dailyUsageBuckets":null,"other":1})",
         {std::nullopt, 0, 5, 0, 0}},
        {R"({"summary":{},"dailyUsageBuckets":[]})", {std::vector<DailyTokens>{}, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto usage = parse(json::parse(c.answer), kToday);
        ASSERT_TRUE(usage) << c.answer << ": " << usage.error().to_string();
        EXPECT_EQ(*usage, c.expected) << c.answer;
    }
}

// The leniency for missing counts ends here. The summary itself is required, a count must be a
// whole number, and a single bucket without its date or tokens fails the whole answer.
TEST(CodexTokenUsageParse, UnreadableAnswersFailWithTheReadersText) {
    struct Case {
        const char* answer;
        const char* error_part;
    } cases[] = {
        {R"({})", "missing field `summary`"},
        {R"({"summary":null})", "invalid type: null"},
        {R"([])", "invalid type"},
        {R"({"summary":{"lifetimeTokens":1.5}})", "floating point `1.5`"},
        {R"({"summary":{"peakDailyTokens":"7"}})", "invalid type"},
        {R"({"summary":{},"dailyUsageBuckets":[{"startDate":"2024-05-01"}]})", "missing field `tokens`"},
        {R"({"summary":{},"dailyUsageBuckets":[{"tokens":5}]})", "missing field `startDate`"},
        {R"({"summary":{},"dailyUsageBuckets":[{"startDate":20240501,"tokens":5}]})", "invalid type"},
        {R"({"summary":{},"dailyUsageBuckets":[{"startDate":"2024-05-01","tokens":5.25}]})", "floating point"},
        {R"({"summary":{},"dailyUsageBuckets":{"startDate":"2024-05-01","tokens":5}})", "expected a sequence"},
    };
    for (const auto& c : cases) {
        auto usage = parse(json::parse(c.answer), kToday);
        ASSERT_FALSE(usage) << c.answer;
        EXPECT_NE(usage.error().detail().find(c.error_part), std::string::npos) << c.answer << ": " << usage.error().detail();
    }
}

// Today is 2024-05-30 and counts as one of the 30 days, so 05-01 is the first day kept, while
// 04-30 and the future 05-31 are dropped. A date that cannot be read drops its own bucket without
// failing the answer, unlike a bucket of the wrong type.
TEST(CodexTokenUsageParse, DailyBucketsAreKeptInsideTheLast30DaysSortedByDay) {
    const json answer = json::parse(R"({"summary":{},"dailyUsageBuckets":[
        {"startDate":"2024-05-30T00:00:00Z","tokens":1},
        {"startDate":"2024-05-01T00:00:00Z","tokens":2},
        {"startDate":"2024-04-30","tokens":3},
        {"startDate":"2024-05-31","tokens":4},
        {"startDate":"2024-5-1","tokens":5},
        {"startDate":"2024-13-01","tokens":6},
        {"startDate":"2024-02-30","tokens":7},
        {"startDate":"2024-05-1x","tokens":8},
        {"startDate":"2024-05-\u00e9","tokens":9},
        {"startDate":"2024-05-15","tokens":10},
        {"startDate":"2024-05-15junk","tokens":11}
    ]})");
    auto usage = parse(answer, kToday);
    ASSERT_TRUE(usage) << usage.error().to_string();
    ASSERT_TRUE(usage->daily);
    // Only the first ten characters count as the date, so "2024-05-15junk" is a second reading of
    // 05-15. Both stay, unmerged and in the order they arrived.
    EXPECT_EQ(*usage->daily, (std::vector<DailyTokens>{
                                 {"2024-05-01", 2}, {"2024-05-15", 10}, {"2024-05-15", 11}, {"2024-05-30", 1}}));
    EXPECT_EQ(usage->summary(), (TokenSummary{0, 0, 0, 0}));
}

TEST(CodexTokenUsageCache, AnswersOneProfileForLessThan300Seconds) {
    // The cache is shared by the whole process, so it is emptied before and after for the sake of
    // other tests.
    reset_cache_for_tests();
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
    const CodexTokenUsage usage{std::nullopt, 1, 2, 3, 4};
    EXPECT_FALSE(cached("p-1", t0));
    store("p-1", usage, t0);
    // Time is passed in, so no waiting is needed: an age of 299.999 s is still a hit, and exactly
    // 300 s is a miss.
    EXPECT_EQ(cached("p-1", t0 + 299s + 999ms), usage);
    EXPECT_FALSE(cached("p-1", t0 + 300s));
    EXPECT_FALSE(cached("P-1", t0)); // byte for byte
    EXPECT_FALSE(cached("p-2", t0));
    // The other profile's reading replaces the one entry.
    store("p-2", CodexTokenUsage{}, t0 + 10s);
    // The reading of p-1 would be only 10 s old here, so the miss comes from the replacement and
    // not from its age.
    EXPECT_FALSE(cached("p-1", t0 + 10s));
    EXPECT_EQ(cached("p-2", t0 + 10s), CodexTokenUsage{});
    reset_cache_for_tests();
}

} // namespace
} // namespace tovalo::usage_history::codex_tokens
