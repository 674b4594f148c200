// The mapping of "account/rateLimits/read" replies and the 60-second cache.
#include "agents/codex/usage_limits/usage_limits.hpp"

#include "platform/async/runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::usage_limits {
namespace {

using nlohmann::json;

// Covers the mapping of parsed replies and the cache without an app-server. The mapping tests
// compare serialised text, so a dropped member shows as missing and a number shows its type, as in
// 12.0. This helper returns the error text when a reply is refused, which lets one table hold both
// outcomes. The cache test works on program-wide state, a manual clock and the cache itself, and
// puts both back at its end.
std::string mapped(const std::string& reply) {
    auto limits = codex_usage_limits_from_rate_limits_response(json::parse(reply));
    return limits ? chat::contracts::to_json_text(*limits) : limits.error().to_string();
}

TEST(CodexUsageLimitsMapping, TheBucketIsTheCodexLimitIdElseRateLimits) {
    struct Case {
        const char* reply;
        const char* expected;
    };
    // A limit map that has no "codex" entry, or is not an object, falls back to "rateLimits". A
    // "rateLimits" that is null or text still counts as present and gives empty limits; the reply
    // is refused only when neither source exists. Within a bucket, a planType that is not text is
    // dropped, while text is kept with its blanks.
    for (const Case& c : std::vector<Case>{
             {R"({"rateLimitsByLimitId":{"codex":{"planType":"pro"}},"rateLimits":{"planType":"plus"}})",
              R"({"planType":"pro"})"},
             {R"({"rateLimitsByLimitId":{"other":{"planType":"pro"}},"rateLimits":{"planType":"plus"}})",
              R"({"planType":"plus"})"},
             {R"({"rateLimitsByLimitId":[],"rateLimits":{"planType":"plus"}})", R"({"planType":"plus"})"},
             {R"({"rateLimits":"not an object"})", "{}"},
             {R"({"rateLimits":null})", "{}"},
             {R"({"rateLimitsByLimitId":{"other":{}}})",
              "External service error: codex app-server account/rateLimits/read returned no Codex limits"},
             {R"([])", "External service error: codex app-server account/rateLimits/read returned no Codex limits"},
             {R"({"rateLimits":{"planType":7,"rateLimitReachedType":" weekly "}})",
              R"({"rateLimitReachedType":" weekly "})"},
         }) {
        EXPECT_EQ(mapped(c.reply), c.expected) << c.reply;
    }
}

// A window needs a numeric usedPercent, or it is absent as a whole. Its other fields never remove
// it: a missing or unusable one becomes 0.
TEST(CodexUsageLimitsMapping, WindowsFollowTheirIntegerRules) {
    struct Case {
        const char* window;
        const char* expected; // the "primary" member, or "absent"
    };
    // windowDurationMins is chosen by its presence, so 300 beats 5, and null beats 300 and becomes
    // 0. Fractions and numeric text count as 0. 18446744073709551615 does not fit a signed 64-bit
    // integer and becomes 0, whereas 9223372036854775807, the largest that fits, is kept, as is
    // -5.
    for (const Case& c : std::vector<Case>{
             {R"({"usedPercent":12,"windowDurationMins":300,"windowMinutes":5})",
              R"({"usedPercent":12.0,"windowMinutes":300,"resetsAt":0})"},
             {R"({"usedPercent":12,"windowDurationMins":null,"windowMinutes":300})",
              R"({"usedPercent":12.0,"windowMinutes":0,"resetsAt":0})"},
             {R"({"usedPercent":1.5,"windowMinutes":300,"resetsAt":-5})",
              R"({"usedPercent":1.5,"windowMinutes":300,"resetsAt":-5})"},
             {R"({"usedPercent":1,"windowMinutes":2.5,"resetsAt":"1700000000"})",
              R"({"usedPercent":1.0,"windowMinutes":0,"resetsAt":0})"},
             {R"({"usedPercent":1,"windowMinutes":18446744073709551615,"resetsAt":9223372036854775807})",
              R"({"usedPercent":1.0,"windowMinutes":0,"resetsAt":9223372036854775807})"},
             {R"({"usedPercent":"12","windowMinutes":300})", "absent"},
             {R"({"windowMinutes":300})", "absent"},
             {R"(7)", "absent"},
         }) {
        auto limits = codex_usage_limits_from_rate_limits_response(
            json{{"rateLimits", {{"primary", json::parse(c.window)}}}});
        ASSERT_TRUE(limits);
        EXPECT_EQ(limits->primary ? chat::contracts::to_json_text(*limits->primary) : "absent", c.expected)
            << c.window;
        // Only "primary" was sent, so a secondary window here would mean the two had been mixed
        // up.
        EXPECT_FALSE(limits->secondary);
    }
    EXPECT_EQ(codex_usage_rate_limit_from_window(nullptr), std::nullopt);
}

TEST(CodexUsageLimitsMapping, CreditsNeedABooleanHasCredits) {
    struct Case {
        const char* credits;
        const char* expected;
    };
    // Without a boolean hasCredits the whole credits object is left out, whatever else it holds.
    // With one, the other fields are judged singly: unlimited "yes" becomes false, and the number
    // 12 is dropped because a balance must be text.
    for (const Case& c : std::vector<Case>{
             {R"({"unlimited":true,"balance":"5"})", "{}"},
             {R"({"hasCredits":"yes","unlimited":true})", "{}"},
             {R"({"hasCredits":false})", R"({"credits":{"hasCredits":false,"unlimited":false}})"},
             {R"({"hasCredits":true,"unlimited":true,"balance":"12.5"})",
              R"({"credits":{"hasCredits":true,"unlimited":true,"balance":"12.5"}})"},
             {R"({"hasCredits":true,"unlimited":"yes","balance":12})",
              R"({"credits":{"hasCredits":true,"unlimited":false}})"},
         }) {
        EXPECT_EQ(mapped(std::string(R"({"rateLimits":{"credits":)") + c.credits + "}}"), c.expected) << c.credits;
    }
}

// Age is counted in whole seconds: 59,999 ms is 59 and still fresh, and one more millisecond makes
// 60, which is stale.
TEST(CodexUsageLimitsCache, FreshForFiftyNineWholeSeconds) {
    auto clock = std::make_shared<platform::async::ManualClock>();
    platform::async::Runtime::set_global_clock_for_tests(clock);
    // The cache is shared by the whole program, so entries from earlier tests must go before the
    // empty state is checked.
    reset_codex_usage_limits_cache_for_tests();
    EXPECT_EQ(cached_codex_usage_limits(), std::nullopt);
    chat::contracts::ChatUsageLimits limits;
    limits.plan_type = "pro";
    store_codex_usage_limits(limits);
    clock->advance(std::chrono::milliseconds(59'999));
    EXPECT_EQ(cached_codex_usage_limits(), limits);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(cached_codex_usage_limits(), std::nullopt);
    reset_codex_usage_limits_cache_for_tests();
    // The manual clock would otherwise stay in force for later tests, where nothing advances it.
    platform::async::Runtime::set_global_clock_for_tests(nullptr);
}

} // namespace
} // namespace tovalo::agents::codex::usage_limits
