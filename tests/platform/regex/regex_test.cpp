/*
 * Runs the regex wrapper over short literal subjects and checks what matches, where, and what a
 * failure looks like. Patterns are built with `expect`, which yields a ready regex, while
 * `compile` hands back an error to inspect. Matches then come from `find`, `find_all` or the plain
 * yes or no of `is_match`. Offsets are counted in bytes of UTF-8, so a subject with accented
 * letters has more positions than characters.
 */
#include "platform/regex/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovalo::platform::regex {
namespace {

TEST(Regex, ClassesAndCaseFoldingAreUnicode) {
    struct Case {
        std::string_view pattern;
        std::string_view subject;
        bool matches;
    } cases[] = {
        {R"(^\d+$)", "\u0663\u0664", true},         // Arabic-Indic digits
        {R"(^a\sb$)", "a\u00A0b", true},            // no-break space
        {R"(^a\sb$)", "a\u3000b", true},            // ideographic space
        {R"((?i)^straße$)", "STRASSE", false},      // full folding is not simple folding
        {R"((?i)^éa$)", "ÉA", true},
        {R"(^read\b)", "readé", false},             // é is a word character
        {R"(^read\b)", "read file", true},
        {R"(^ok$)", "ok\n", false},                 // "$" only at the very end
        {R"(^ok$)", "ok", true},
        {R"((?m)^b$)", "a\nb\nc", true},
        {R"((?m)^b$)", "a\nb\r\nc", false},         // only a line feed breaks lines
        {R"(.)", "\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Regex::expect(c.pattern, "test pattern").is_match(c.subject), c.matches)
            << c.pattern << " on " << c.subject;
    }
}

TEST(Regex, GroupsByNumberAndName) {
    const auto re = Regex::expect(R"((?P<word>[a-z]+)(?:-(\d+))?)", "test pattern");
    // Two spaces lead the subject, so the six bytes of "abc-12" span 2 up to but not including 8.
    auto match = re.find("  abc-12 x");
    ASSERT_TRUE(match);
    EXPECT_EQ(match->text(), "abc-12");
    EXPECT_EQ(match->start(), 2u);
    EXPECT_EQ(match->end(), 8u);
    EXPECT_EQ(re.group_number("word"), 1u);
    EXPECT_EQ(re.group_number("missing"), std::nullopt);
    EXPECT_EQ(match->group(1), "abc");
    EXPECT_EQ(match->group(2), "12");
    EXPECT_EQ(match->group(9), std::nullopt);
    // Searching on from offset 8 passes the space and finds "x", which has no "-digits" part.
    auto second = re.find("  abc-12 x", match->end());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text(), "x");
    EXPECT_EQ(second->group(2), std::nullopt);  // did not take part
    // A start beyond the end of the three-byte subject gives no match instead of an error.
    EXPECT_FALSE(re.find("abc", 4));
}

TEST(Regex, FindAllMovesOnAfterEmptyMatches) {
    std::vector<std::string> found;
    // Empty at 0, "xx" from 1 to 3, empty at 3 before "é", empty at 5, the end. Stepping one byte
    // instead of one character would land inside "é".
    for (const auto& m : Regex::expect("x*", "test pattern").find_all("axxé")) found.emplace_back(m.text());
    EXPECT_EQ(found, (std::vector<std::string>{"", "xx", "", ""}));
    found.clear();
    // The third line begins with a space, so `^\w+` finds nothing there.
    for (const auto& m : Regex::expect(R"((?m)^\w+)", "test pattern").find_all("one\ntwo\n three")) {
        found.emplace_back(m.text());
    }
    EXPECT_EQ(found, (std::vector<std::string>{"one", "two"}));
}

TEST(Regex, InvalidUtf8NeverMatchesButDoesNotStopTheSearch) {
    // Two invalid bytes and a space put "ok" at offset 3.
    const std::string subject = "\xFF\xFE ok \xC3";
    const auto re = Regex::expect(R"(\bok\b)", "test pattern");
    auto match = re.find(subject);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->start(), 3u);
    EXPECT_FALSE(Regex::expect(R"(^.)", "test pattern").is_match("\xFF"));
}

TEST(Regex, ReachingTheMatchLimitIsNoMatch) {
    // Exponential backtracking: nested quantifiers that cannot match the final "!".
    const auto re = Regex::expect(R"(^(\w+\s?)*$)", "test pattern", Options{.match_limit = 10'000});
    // The forty letters can be split among the nested quantifiers in about 2^39 ways before the
    // "!" rules out a match.
    const std::string hostile = std::string(40, 'a') + "!";
    EXPECT_FALSE(re.is_match(hostile));
    EXPECT_TRUE(re.is_match("aa bb"));
}

TEST(Regex, CompileErrorsNameTheOffset) {
    auto bad = Regex::compile("(unclosed");
    ASSERT_FALSE(bad);
    // The missing parenthesis is noticed at the end of the nine-byte pattern.
    EXPECT_NE(bad.error().detail().find("offset 9"), std::string::npos) << bad.error().detail();
    EXPECT_DEATH((void)Regex::expect("[", "valid test regex"), "valid test regex");
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
    const auto re = Regex::expect(R"((?i)\bdone\b)", "test pattern");
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and nothing is
    // reallocated.
    std::vector<int> hits(4, 0);
    for (std::size_t t = 0; t < hits.size(); ++t) {
        threads.emplace_back([&re, &hits, t] {
            for (int i = 0; i < 500; ++i) hits[t] += re.is_match("all DONE now") ? 1 : 0;
        });
    }
    for (auto& thread : threads) thread.join();
    for (int h : hits) EXPECT_EQ(h, 500);
}

} // namespace
} // namespace tovalo::platform::regex
