/*
 * Checks that string_field returns a string member untouched, an object member as compact JSON,
 * and nullopt for a member of another type, an absent key or a value that is not an object.
 */
#include "agents/codex/history/string_field.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::agents::codex::history {
namespace {

TEST(CodexHistoryStringField, StringsAsTheyAreObjectsAsJsonNothingElse) {
    const auto item = nlohmann::json::parse(R"({
        "text": "  as sent \n", "empty": "", "object": {"b": [1, 2], "a": "x"}, "null": null,
        "flag": true, "number": 3, "fraction": 1.5, "array": ["a"]
    })");
    // The object is written with "b" first but expected with "a" first, because nlohmann::json
    // keeps object keys sorted. "TEXT" shows that key lookup is case-sensitive.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"text", "  as sent \n"},
        {"empty", ""},
        {"object", R"({"a":"x","b":[1,2]})"},
        {"null", std::nullopt},
        {"flag", std::nullopt},
        {"number", std::nullopt},
        {"fraction", std::nullopt},
        {"array", std::nullopt},
        {"missing", std::nullopt},
        {"TEXT", std::nullopt},
    };
    for (const auto& [key, expected] : cases) {
        EXPECT_EQ(string_field(item, key), expected) << key;
    }
    // The array and the string both contain the word "text", yet neither has members to look up.
    EXPECT_EQ(string_field(nlohmann::json::array({"text"}), "text"), std::nullopt);
    EXPECT_EQ(string_field(nlohmann::json("text"), "text"), std::nullopt);
}

} // namespace
} // namespace tovalo::agents::codex::history
