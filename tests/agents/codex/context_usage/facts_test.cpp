// A thread's token usage as the app-server reports it, read into context
// usage facts: both JSON forms, when there is no window, the input split, and
// every shape that is refused.
#include "agents/codex/context_usage/context_usage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace tovalo::agents::codex::context_usage {
namespace {

using json = nlohmann::json;
using chat::context_usage::facts::ContextUsageFacts;
using chat::context_usage::facts::TokenBreakdown;

// Builds the object form of one breakdown, with the arguments in the order in which the array form
// lists its five counts, so breakdown(1, 2, 3, 4, 5) and [1, 2, 3, 4, 5] mean the same usage. The
// tests pass such a breakdown to facts() with a window, a model and a time, and tell three
// outcomes apart: an error for a malformed usage, a success that holds nothing when there is no
// window, and a success that holds facts.
json breakdown(std::uint64_t total, std::uint64_t input, std::uint64_t cached, std::uint64_t output,
               std::uint64_t reasoning) {
    return {{"totalTokens", total},
            {"inputTokens", input},
            {"cachedInputTokens", cached},
            {"outputTokens", output},
            {"reasoningOutputTokens", reasoning}};
}

TEST(CodexTokenUsageFacts, TheObjectFormGivesUsedTokensWindowAndBreakdown) {
    // "total" holds ones so that a mix-up shows: if it were read in place of "last", used_tokens
    // would be 1 and not 12000. The unknown key must not cause a refusal.
    json usage = {{"last", breakdown(12000, 9000, 4000, 3000, 700)},
                  {"total", breakdown(1, 1, 1, 1, 1)},
                  {"modelContextWindow", 200000},
                  {"other", "ignored"}};
    auto read = facts(usage, "gpt-5", 1700000000123);
    ASSERT_TRUE(read) << read.error().to_string();
    // The first check is for an error, this one for facts: a success may still be empty.
    ASSERT_TRUE(*read);
    ContextUsageFacts expected;
    expected.agent = runtime::ChatAgent::Codex;
    expected.model = "gpt-5";
    expected.measured_at = 1700000000123;
    expected.window_tokens = 200000;
    expected.used_tokens = 12000;
    expected.auto_compact_tokens = std::nullopt;
    // New input is what the cache did not cover: 9000 - 4000 = 5000. The whole output of 3000
    // counts as the last response; the 700 reasoning tokens are reported beside it and not taken
    // off.
    expected.breakdown = TokenBreakdown{.cached_input_tokens = 4000, .new_input_tokens = 5000, .last_response_tokens = 3000};
    expected.reasoning_output_tokens = 700;
    EXPECT_EQ(**read, expected);
    EXPECT_TRUE((*read)->mcp_tools.empty());
    EXPECT_TRUE((*read)->memory_files.empty());
}

TEST(CodexTokenUsageFacts, TheArrayFormReadsLikeTheObjectForm) {
    // The array form goes by position: first the last breakdown, then the window. It has no place
    // for a total.
    auto from_array = facts(json::array({json::array({1, 2, 3, 4, 5}), 1000}), "m", 7);
    auto from_object = facts(json{{"last", breakdown(1, 2, 3, 4, 5)}, {"modelContextWindow", 1000}}, "m", 7);
    ASSERT_TRUE(from_array && *from_array) << (from_array ? "none" : from_array.error().to_string());
    ASSERT_TRUE(from_object && *from_object);
    EXPECT_EQ(**from_array, **from_object);
    // Two forms misread in the same way would still be equal, so two values are pinned as well:
    // the first count, 1, is the total, and the window is 1000.
    EXPECT_EQ((*from_array)->used_tokens, 1u);
    EXPECT_EQ((*from_array)->window_tokens, 1000u);
}

TEST(CodexTokenUsageFacts, WithoutAUsableWindowThereAreNoFacts) {
    const json last = breakdown(10, 5, 1, 5, 0);
    // The one-element array has no second position, which counts as an absent window, just like
    // the missing key in the object form. A window of 0 is also no window, so nobody has to divide
    // by it.
    const std::vector<std::pair<std::string, json>> cases = {
        {"absent", {{"last", last}}},
        {"null", {{"last", last}, {"modelContextWindow", nullptr}}},
        {"zero", {{"last", last}, {"modelContextWindow", 0}}},
        {"one-element array", json::array({last})},
    };
    for (const auto& [name, usage] : cases) {
        auto read = facts(usage, "m", 1);
        // No window is an ordinary state and must not come back as an error, hence the check for
        // success before the check for emptiness.
        ASSERT_TRUE(read) << name << ": " << read.error().to_string();
        EXPECT_FALSE(*read) << name;
    }
}

TEST(CodexTokenUsageFacts, CachedInputAboveInputGivesNoNewInput) {
    // Cached input is 8 and input is 3. Taken as unsigned numbers, 3 - 8 would wrap to a huge
    // count, so new input stops at 0, while the cached 8 is kept and not cut down to 3.
    auto read = facts(json{{"last", breakdown(10, 3, 8, 2, 0)}, {"modelContextWindow", 100}}, "m", 1);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(std::get<TokenBreakdown>((*read)->breakdown),
              (TokenBreakdown{.cached_input_tokens = 8, .new_input_tokens = 0, .last_response_tokens = 2}));
}

TEST(CodexTokenUsageFacts, AReasoningCountBeyondTheSignedRangeIsLeftOut) {
    const std::uint64_t max_signed = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The count arrives unsigned and is kept signed. The largest signed value still fits; one more
    // would turn negative, so the field is left empty and the rest of the facts stand.
    for (const auto& [reasoning, expected] : std::vector<std::pair<std::uint64_t, std::optional<std::int64_t>>>{
             {max_signed, std::numeric_limits<std::int64_t>::max()}, {max_signed + 1, std::nullopt}}) {
        auto read = facts(json{{"last", breakdown(1, 1, 0, 1, reasoning)}, {"modelContextWindow", 10}}, "m", 1);
        ASSERT_TRUE(read && *read);
        EXPECT_EQ((*read)->reasoning_output_tokens, expected) << reasoning;
    }
}

TEST(CodexTokenUsageFacts, EveryOtherShapeIsAnInvalidUsage) {
    json without_reasoning = breakdown(1, 1, 1, 1, 1);
    without_reasoning.erase("reasoningOutputTokens");
    // The case with the fractional count has no window, yet it is an error and not "no facts": the
    // breakdown is checked even when no window would make use of it. In the same way an empty
    // array is refused, although an array with just the breakdown is accepted.
    const std::vector<std::pair<std::string, json>> cases = {
        {"missing reasoning", {{"last", without_reasoning}, {"modelContextWindow", 10}}},
        {"missing last", {{"modelContextWindow", 10}}},
        {"a string", "usage"},
        {"a number", 42},
        {"null", nullptr},
        {"a negative count", {{"last", breakdown(1, 1, 1, 1, 1)}, {"modelContextWindow", -5}}},
        {"a fractional count", {{"last", {{"totalTokens", 1.5}, {"inputTokens", 1}, {"cachedInputTokens", 1},
                                          {"outputTokens", 1}, {"reasoningOutputTokens", 1}}}}},
        {"a short breakdown array", json::array({json::array({1, 2, 3, 4}), 10})},
        {"a long usage array", json::array({json::array({1, 2, 3, 4, 5}), 10, 3})},
        {"an empty array", json::array()},
        {"a window that is text", {{"last", breakdown(1, 1, 1, 1, 1)}, {"modelContextWindow", "big"}}},
    };
    for (const auto& [name, usage] : cases) {
        auto read = facts(usage, "m", 1);
        // Stops the test on an unexpected success, because error() may not be read from a result
        // that holds a value.
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error().kind(), ErrorKind::SerializationError) << name;
        EXPECT_TRUE(read.error().detail().starts_with("Codex token usage is invalid: ")) << name << ": "
                                                                                          << read.error().detail();
    }
    // Uses the first case by its index, so the case without the reasoning count has to stay at the
    // front of the list. The message must name the missing key.
    auto missing = facts(cases[0].second, "m", 1);
    EXPECT_NE(missing.error().detail().find("reasoningOutputTokens"), std::string::npos) << missing.error().detail();
}

} // namespace
} // namespace tovalo::agents::codex::context_usage
