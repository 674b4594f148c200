#include "services/agent_tools/user_browser/results/conventions.hpp"
#include "services/agent_tools/user_browser/results/reading.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::agent_tools::user_browser::results {
namespace {

using testing::fixture;
using testing::Golden;

TEST(BrowserResultJsonForm, WritesSortedCompactJsonWithShortestNumbers) {
    const Golden cases[] = {
        {"whole float keeps .0", "2.0", "2.0"},
        {"integer", "2", "2"},
        {"negative integer", "-3", "-3"},
        {"largest unsigned", "18446744073709551615", "18446744073709551615"},
        {"shortest round trip", "0.1", "0.1"},
        {"fraction", "1.25", "1.25"},
        {"exponent input is a float", "1e3", "1000.0"},
        {"large whole float", "1e15", "1000000000000000.0"},
        {"exponent without plus", "1e21", "1e21"},
        {"exponent with digits", "2.5e300", "2.5e300"},
        {"small in plain form", "0.000123", "0.000123"},
        {"smallest plain form", "1e-5", "0.00001"},
        {"tiny", "1.5e-7", "1.5e-7"},
        {"negative zero", "-0.0", "-0.0"},
        {"escapes", R"("a\"b\\c\nd\u0001\t/é")", R"("a\"b\\c\nd\u0001\t/é")"},
        {"sorted keys, no spaces", R"({"b": 1, "a": [true, null, {"d": 2.0, "c": "x"}]})",
         R"({"a":[true,null,{"c":"x","d":2.0}],"b":1})"},
        {"empty containers", R"({"a": [], "b": {}})", R"({"a":[],"b":{}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_form(fixture(c.result)), c.text) << c.name;
    // Texts cut or built in code may hold invalid bytes; they never reach the agent raw.
    EXPECT_EQ(json_string("a\xFF\x7F"), "\"a\xEF\xBF\xBD\x7F\"");
}

TEST(BrowserResultReaders, ReadLenientlyAndNeverFail) {
    const auto value = fixture(R"({
        "count": 5, "negative": -1, "fraction": 5.0, "exponent": 1e3, "numeric_text": "5",
        "max": 18446744073709551615, "padded": "  x ", "blank": " \u00a0 ", "empty": "", "null": null,
        "yes": true, "no": false, "false_text": "false", "list": [1], "no_list": []
    })");
    EXPECT_EQ(unsigned_number(value, "count"), 5u);
    EXPECT_EQ(unsigned_number(value, "max"), 18446744073709551615u);
    for (auto key : {"negative", "fraction", "exponent", "numeric_text", "null", "missing"}) {
        EXPECT_FALSE(unsigned_number(value, key)) << key;
    }
    EXPECT_EQ(signed_number(value, "negative"), -1);
    EXPECT_FALSE(signed_number(value, "max"));
    EXPECT_FALSE(signed_number(value, "fraction"));

    EXPECT_EQ(text(value, "padded"), "  x ");
    EXPECT_EQ(trimmed(value, "padded"), "x");
    EXPECT_FALSE(trimmed(value, "blank"));
    EXPECT_EQ(text(value, "empty"), "");
    EXPECT_FALSE(trimmed(value, "empty"));
    EXPECT_FALSE(text(value, "count"));

    EXPECT_EQ(flag(value, "yes"), true);
    EXPECT_EQ(flag(value, "no"), false);
    EXPECT_FALSE(flag(value, "false_text"));
    EXPECT_FALSE(flag(value, "null"));

    EXPECT_TRUE(present(value, "null"));
    EXPECT_FALSE(present(value, "missing"));
    EXPECT_TRUE(non_empty_array(value, "list"));
    EXPECT_FALSE(non_empty_array(value, "no_list"));

    // A receiver that is not an object has no keys.
    for (auto other : {"[1, 2]", "\"count\"", "null", "7"}) {
        const auto v = fixture(other);
        EXPECT_FALSE(present(v, "count")) << other;
        EXPECT_FALSE(unsigned_number(v, "count")) << other;
    }
}

TEST(BrowserResultText, CountsAndCutsUnicodeScalarValues) {
    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count("h\xC3\xA9llo \xF0\x9F\x98\x80"), 7u);
    EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(first_chars("abc", 10), "abc");
    EXPECT_EQ(cut_with_ellipsis("h\xC3\xA9llo", 2), "h\xC3\xA9\xE2\x80\xA6");
    EXPECT_EQ(cut_with_ellipsis("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2), "\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
    EXPECT_EQ(cut_with_ellipsis("abc", 0), "\xE2\x80\xA6");
    // Invalid bytes count like the replacement character they read as.
    EXPECT_EQ(char_count("a\xFF" "b"), 3u);

    EXPECT_EQ(counted(1, "tab"), "1 tab");
    EXPECT_EQ(counted(0, "tab"), "0 tabs");
    EXPECT_EQ(counted(3, "window"), "3 windows");
}

TEST(BrowserResultConventions, WarningsBlockAndTabLine) {
    const Golden cases[] = {
        {"warnings with texts", R"({"warnings": ["slow page", 3, "popup blocked"]})",
         "\nWarnings\n- slow page\n- popup blocked"},
        {"only numbers keep the heading", R"({"warnings": [1, 2]})", "\nWarnings"},
        {"empty warnings", R"({"warnings": []})", ""},
        {"warnings not an array", R"({"warnings": "slow"})", ""},
        {"tab", R"({"tab": {"id": 12, "title": "Docs", "url": "https://example.test/", "active": true}})",
         "- Tab: active #12: Docs (https://example.test/)"},
        {"null tab is present", R"({"tab": null})", "- Tab: tab #0: Untitled"},
        {"no tab", R"({})", ""},
    };
    for (const auto& c : cases) {
        const auto result = fixture(c.result);
        Lines lines;
        append_warnings(lines, result);
        append_lines(lines, tab_lines(result));
        EXPECT_EQ(join_lines(lines), c.text) << c.name;
    }
    EXPECT_LE(tab_lines(fixture(R"({"tab": {}})")).size(), 1u);
}

} // namespace
} // namespace tovalo::services::agent_tools::user_browser::results
