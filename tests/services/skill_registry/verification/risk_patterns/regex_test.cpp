/*
 * Pins the wrapper that turns the rule dialect into patterns RE2 accepts, then compiles and runs
 * them. Translation is checked as plain text, without compiling, while the other tests go through
 * compile, search and find. An unsupported or malformed pattern gives an empty result that callers
 * must test before use.
 */
#include "services/skill_registry/verification/risk_patterns/regex.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::skill_registry::verification::risk_patterns {
namespace {

TEST(RegexDialect, TranslatesClassesAndCodePointsOnly) {
    // Both strings hold the inside of a class without brackets, so the same text serves for a
    // class, its negation and a larger class.
    const std::string space = "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
    const std::string word = "\\pL\\p{Nl}\\pM\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";
    // A negated class inside brackets is refused, except that \s and \S together become the full
    // code point range. A closing bracket right after the opening one is a literal.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"\\brm\\b", "\\brm\\b"},
        {"a\\u{2028}b", "a\\x{2028}b"},
        {"[^\\r\\n\\u{2029}]", "[^\\r\\n\\x{2029}]"},
        {"\\s+", "[" + space + "]+"},
        {"\\S", "[^" + space + "]"},
        {"[^\\s]", "[^" + space + "]"},
        {"[\\s\\S]*?", "[\\x{0}-\\x{10FFFF}]*?"},
        {"\\.\\w+", "\\.[" + word + "]+"},
        {"[^\\w]", "[^" + word + "]"},
        {"[]a]", "[]a]"},
        {"(?-i:Process)", "(?-i:Process)"},
        {"[\\S]", std::nullopt},
        {"[\\Wx]", std::nullopt},
        {"[abc", std::nullopt},
    };
    for (const auto& [pattern, translated] : cases) EXPECT_EQ(translate_pattern(pattern), translated) << pattern;
}

TEST(RegexDialect, FlagsAndMatchPositions) {
    const auto insensitive = Regex::compile("^sudo$", {.case_insensitive = true, .multi_line = true});
    ASSERT_TRUE(insensitive);
    EXPECT_TRUE(insensitive->search("x\nSUDO\ny"));
    // Without the flags, the anchors mean the ends of the whole text, and case counts.
    const auto plain = Regex::compile("^sudo$");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->search("x\nsudo\ny"));
    EXPECT_FALSE(plain->search("SUDO"));

    const auto mixed = Regex::compile("a(?-i:B)", {.case_insensitive = true});
    ASSERT_TRUE(mixed);
    EXPECT_TRUE(mixed->search("AB"));
    EXPECT_FALSE(mixed->search("Ab"));

    // Later searches keep the text before their start as context.
    const auto word = Regex::compile("\\b(ab)");
    ASSERT_TRUE(word);
    // The search starts at 1, so the ab at 0 is out. The ab at 4 follows an x and has no word
    // boundary, which leaves 7 to 9.
    const auto first = word->find("ab xab ab", 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->start, 7u);
    EXPECT_EQ(first->end, 9u);
    EXPECT_EQ(first->group, "ab");
    // A start beyond the end of the text is a plain miss.
    EXPECT_FALSE(word->find("ab", 3));

    EXPECT_FALSE(Regex::compile("(unclosed"));
    EXPECT_FALSE(Regex::compile("(?<=x)y"));  // no look-around
}

TEST(RegexDialect, EscapedLiteralsMatchThemselves) {
    // Unescaped, $cp would demand the end of the text before cp and could not match itself.
    for (std::string_view text : {"$cp", "a.b", "x(y)", "é$"}) {
        const auto regex = Regex::compile("^" + escape_literal(text) + "$");
        ASSERT_TRUE(regex) << text;
        EXPECT_TRUE(regex->search(text)) << text;
    }
    EXPECT_FALSE(Regex::compile("^" + escape_literal("$cp") + "$")->search("xcp"));
}

} // namespace
} // namespace tovalo::services::skill_registry::verification::risk_patterns
