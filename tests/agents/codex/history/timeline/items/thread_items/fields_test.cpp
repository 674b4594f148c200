/*
 * Checks the helpers that read loosely typed JSON fields, mostly by looking up several keys of one
 * item and comparing the results. Wrong types and missing keys must yield an empty result and not
 * an exception. The helpers differ in whether they trim and in how they report "nothing", and the
 * delivery reader also bumps a shared diagnostic counter that the test measures.
 */
#include "agents/codex/history/timeline/items/thread_items/fields.hpp"

#include "agents/codex/rows/parser_diagnostics.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::history::timeline::items::thread_items::fields {
namespace {

using chat::contracts::ChatAgentQuestion;
using chat::contracts::ChatAgentQuestionOption;
using nlohmann::json;
using rows::parser_diagnostics::ParserDiagnostic;
using rows::parser_diagnostics::parser_diagnostic_count;

// Strings are trimmed and a blank one counts as absent. An object is not rejected but returned as
// compact JSON, so {"k": 1} comes back as {"k":1}; numbers and null give nothing.
TEST(ThreadItemFields, NonEmptyStringField) {
    const auto item = json::parse(R"({"a": " abc ", "b": "   ", "c": {"k": 1}, "d": 4, "e": null})");
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"a", "abc"}, {"b", std::nullopt}, {"c", R"({"k":1})"}, {"d", std::nullopt},
        {"e", std::nullopt}, {"missing", std::nullopt},
    };
    for (const auto& [key, expected] : cases) {
        EXPECT_EQ(non_empty_string_field(item, key), expected) << key;
    }
}

// Joins the string elements with newlines and skips the others, so ["a", 5, "b"] becomes "a\nb".
// Unlike string_array_field it keeps surrounding spaces, and an array holding only blanks counts
// as empty.
TEST(ThreadItemFields, TextArrayField) {
    const auto item = json::parse(R"({
        "blank": ["", "  "], "mixed": ["a", 5, "b"], "untrimmed": [" a ", "b "], "empty": [],
        "text": "a", "object": {"a": "b"}
    })");
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"blank", std::nullopt},     {"mixed", "a\nb"},          {"untrimmed", " a \nb "},
        {"empty", std::nullopt},     {"text", std::nullopt},     {"object", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& [key, expected] : cases) {
        EXPECT_EQ(text_array_field(item, key), expected) << key;
    }
}

// Here elements are trimmed and blanks dropped, and the result is a plain vector: a missing key
// and a non-array value both read as an empty list.
TEST(ThreadItemFields, StringArrayField) {
    const auto item = json::parse(R"({"options": [" a ", "", 3, "b", null, "  "], "text": "a"})");
    EXPECT_EQ(string_array_field(item, "options"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(string_array_field(item, "text"), std::vector<std::string>{});
    EXPECT_EQ(string_array_field(item, "missing"), std::vector<std::string>{});
}

// std::nullopt means the message is not asynchronous, while an empty vector means it is
// asynchronous but has no usable questions. Callers need to keep the two apart.
TEST(ThreadItemFields, AsyncAgentMessageField) {
    struct Case {
        std::string name;
        std::string item;
        std::optional<std::vector<ChatAgentQuestion>> expected;
        std::uint64_t unknown_deliveries;
    };
    // Only the exact lower-case string "async" matches. Any other value present, including "ASYNC"
    // and the number 1, is counted as unknown, but an absent or null delivery is ordinary and is
    // not counted. In the last row the blank title and the bare string are skipped, the remaining
    // questions keep their order, and the options shrink to "a" and "b".
    const Case cases[] = {
        {"no delivery", R"({"questions": [{"title": "Q"}]})", std::nullopt, 0},
        {"null delivery", R"({"delivery": null})", std::nullopt, 0},
        {"upper case", R"({"delivery": "ASYNC", "questions": [{"title": "Q"}]})", std::nullopt, 1},
        {"another word", R"({"delivery": "sync"})", std::nullopt, 1},
        {"another type", R"({"delivery": 1})", std::nullopt, 1},
        {"async without questions", R"({"delivery": "async"})", std::vector<ChatAgentQuestion>{}, 0},
        {"questions not an array", R"({"delivery": "async", "questions": {"title": "Q"}})",
         std::vector<ChatAgentQuestion>{}, 0},
        {"questions read in order",
         R"({"delivery": "async", "questions": [
               {"title": "  "}, "text", {"title": " Pick one ", "options": [" a ", "", 3, "b"]}, {"title": "Next"}]})",
         std::vector<ChatAgentQuestion>{
             {"Pick one", {ChatAgentQuestionOption{"a", std::nullopt}, ChatAgentQuestionOption{"b", std::nullopt}},
              false, std::nullopt},
             {"Next", {}, false, std::nullopt}},
         0},
    };
    for (const auto& c : cases) {
        // The counter is shared and keeps its value between rows, so it is read before the call
        // and only the difference is compared.
        const auto before = parser_diagnostic_count(ParserDiagnostic::UnknownAgentMessageDelivery);
        EXPECT_EQ(async_agent_message_field(json::parse(c.item)), c.expected) << c.name;
        EXPECT_EQ(parser_diagnostic_count(ParserDiagnostic::UnknownAgentMessageDelivery) - before,
                  c.unknown_deliveries)
            << c.name;
    }
}

} // namespace
} // namespace tovalo::agents::codex::history::timeline::items::thread_items::fields
