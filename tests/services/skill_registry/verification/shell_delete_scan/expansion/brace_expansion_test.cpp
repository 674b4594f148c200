/*
 * Checks brace expansion in two layers: split_brace_branches cuts the text between braces at its
 * top-level commas, and ordered_brace_expansion_words turns a whole word into its list of words.
 * Both share a limit of 64, which the tests probe from both sides with text built by repeat.
 */
#include "services/skill_registry/verification/shell_delete_scan/expansion/brace_expansion.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion {
namespace {

using Words = std::vector<std::string>;

std::string repeat(std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

BraceBranches branches(Words list) { return {BraceBranches::Kind::Branches, std::move(list)}; }

TEST(SplitBraceBranches, SplitsAtTopLevelCommasOnly) {
    const BraceBranches not_list{BraceBranches::Kind::NotList, {}};
    const BraceBranches too_many{BraceBranches::Kind::TooMany, {}};
    struct Case {
        std::string text;
        BraceBranches result;
    };
    // NotList means there is no top-level comma to split at, which also covers unclosed quotes.
    // The limit counts branches, not commas: 63 commas give 64 branches and pass, while 64 commas
    // give 65, even when the last branch is empty.
    const Case cases[] = {
        {"a,b", branches({"a", "b"})},
        {"a", not_list},
        {"", not_list},
        {"a,{b,c}", branches({"a", "{b,c}"})},
        {",", branches({"", ""})},
        {"'a,b',c", branches({"'a,b'", "c"})},
        {"\"a,b\"", not_list},
        {"\"a,b", not_list},
        {"'a,b", not_list},
        {"a\\,b", not_list},
        {"}a,b", branches({"}a", "b"})},  // a stray `}` does not go below the top level
        {repeat("a,", 63) + "a", branches(Words(64, "a"))},
        {repeat("a,", 64) + "a", too_many},
        {repeat("a,", 64), too_many},
    };
    for (const auto& c : cases) EXPECT_EQ(split_brace_branches(c.text), c.result) << c.text;
}

TEST(OrderedBraceExpansionWords, ExpandsInTheShellsOrder) {
    struct Case {
        std::string word;
        std::optional<Words> words;
    };
    // The rightmost list varies fastest. A word with nothing to expand, including an unclosed
    // `{a,b`, comes back as its own single result, whereas an unclosed quote or `${` gives
    // nullopt. Seven two-way lists are refused because they would make 2^7 = 128 words.
    const Case cases[] = {
        {"a{b,c}d{e,f}", Words{"abde", "abdf", "acde", "acdf"}},
        {"{a,{b,c}}", Words{"a", "b", "c"}},
        {"x", Words{"x"}},
        {"{1..3}", Words{"{1..3}"}},
        {"'{a,b}'", Words{"'{a,b}'"}},
        {"\"{a,b}\"", Words{"\"{a,b}\""}},
        {"\\{a,b}", Words{"\\{a,b}"}},
        {"${x,y}{a,b}", Words{"${x,y}a", "${x,y}b"}},
        {"$(echo {a,b})", Words{"$(echo a)", "$(echo b)"}},  // substitutions are not skipped
        {"{a,b", Words{"{a,b"}},
        {repeat("{a,b}", 7), std::nullopt},
        {"{" + repeat("a,", 64) + "a}", std::nullopt},
        {"\"unclosed{a,b}", std::nullopt},
        {"'unclosed{a,b}", std::nullopt},
        {"{a,b}${x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ordered_brace_expansion_words(c.word), c.words) << c.word;
}

TEST(OrderedBraceExpansionWords, AllowsUpToTheWordLimit) {
    const auto words = ordered_brace_expansion_words("{" + repeat("a,", 63) + "a}");
    // Stops the test here on nullopt, since the next line dereferences the optional.
    ASSERT_TRUE(words);
    EXPECT_EQ(words->size(), 64u);
    const auto six_lists = ordered_brace_expansion_words(repeat("{a,b}", 6));
    ASSERT_TRUE(six_lists);
    // The size is asserted rather than expected because front(), back() and index 1 below need
    // those elements to exist.
    ASSERT_EQ(six_lists->size(), 64u);
    EXPECT_EQ(six_lists->front(), "aaaaaa");
    EXPECT_EQ((*six_lists)[1], "aaaaab");
    EXPECT_EQ(six_lists->back(), "bbbbbb");
}

} // namespace
} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion
