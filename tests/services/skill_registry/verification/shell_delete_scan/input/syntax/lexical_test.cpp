#include "services/skill_registry/verification/shell_delete_scan/input/syntax/lexical.hpp"
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/parenthesis.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax {
namespace {


std::string repeat(std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

// Each scanner starts at the first occurrence of `open` in the text; the
// expected end is given as the index of a marker occurrence or absent.
struct ScanCase {
    std::string_view text;
    std::optional<std::size_t> end;
};

TEST(ParenthesisEnd, FindsTheClosingParenthesisOfASubstitution) {
    const ScanCase cases[] = {
        {"$(case $x in a) echo 1;; esac)", 29},
        {"$(case $x in a) echo 1;; esac) tail", 29},
        {"$(echo \")\")", 10},
        {"$(cat <<E\n)\nE\n)", 14},  // the `)` inside the body does not count
        {"$(cat <<'E'\n)\nE\n)", 16},
        {"$(x <<<\"a\")", 10},  // a here-string queues no body
        {"$(x <<<a\n)\n)", 9},
        {"$(echo # )\n)", 11},  // a `)` in a comment does not count
        {"$(echo a#b)", 10},  // but `#` inside a word is no comment
        {"$((1 + (2)))", 11},
        {"$(echo ${x:-)})", 14},
        {"$(echo $(echo )))", 15},
        {"$(if true; then case a in (a) x;; esac; fi)", 42},
        {"$(echo `)`)", 10},
        {"$(echo ')')", 10},
        {"$(echo \\))", 9},
        {"$(echo \"unclosed)", std::nullopt},
        {"$(echo", std::nullopt},
        {"$(case a in a) x", std::nullopt},  // an open case swallows the `)`
    };
    for (const auto& c : cases) EXPECT_EQ(shell_parenthesis_end(c.text, 1, 0), c.end) << c.text;
}

TEST(ParenthesisEnd, GivesUpPastTheDepthLimit) {
    // The outermost scan has depth 0, so 257 nested substitutions reach depth
    // 256 and are still read; one more is unclosed.
    for (const auto& [depth, found] : {std::pair{257, true}, std::pair{258, false}}) {
        const std::string text = repeat("$(", depth) + "x" + repeat(")", depth);
        const auto end = shell_parenthesis_end(text, 1, 0);
        EXPECT_EQ(end.has_value(), found) << depth;
        if (found) {
            EXPECT_EQ(*end, text.size() - 1);
        }
    }
    const std::string quotes = repeat("\"$(", 200) + repeat(")\"", 200);
    EXPECT_FALSE(double_quote_end(quotes, 0, 0));  // each level costs two depths
    EXPECT_FALSE(shell_parenthesis_end("$(x)", 1, kMaxSyntaxDepth + 1));

    // A here-document delimiter inside a group holds a group of its own; the
    // count goes on through it instead of starting again.
    EXPECT_TRUE(shell_parenthesis_end("$(" + repeat("cat <<E$(\n", 256) + "x" + repeat(")", 257), 1, 0));
    EXPECT_FALSE(shell_parenthesis_end("$(" + repeat("cat <<E$(\n", 257) + "x" + repeat(")", 258), 1, 0));
}

TEST(LexicalScanners, FindTheirClosingCharacter) {
    EXPECT_EQ(backtick_end("`echo \"a`b\"`", 0), 8u);  // a backquote ends even inside quotes
    EXPECT_EQ(backtick_end("`echo \\`x`", 0), 9u);
    EXPECT_EQ(backtick_end("`echo #`\n`", 0), 9u);  // a comment hides a backquote
    EXPECT_EQ(backtick_end("`echo a#`b", 0), 8u);
    EXPECT_EQ(backtick_end("`echo #`", 0), std::nullopt);
    EXPECT_EQ(backtick_end("`echo", 0), std::nullopt);

    // A backquoted part inside ${...} ends at its backquote even inside quotes.
    const std::string_view text = "\"a ${b:-`c\"`} d\"";
    EXPECT_EQ(double_quote_end(text, 0, 0), text.size() - 1);
    const std::string_view lone_backquote = "\"a ${b:-`c\"} d\"";
    EXPECT_EQ(double_quote_end(lone_backquote, 0, 0), std::nullopt);
    EXPECT_EQ(double_quote_end("\"a\\\"b\"", 0, 0), 5u);
    EXPECT_EQ(double_quote_end("\"it's\"", 0, 0), 5u);
    EXPECT_EQ(double_quote_end("\"$(\"", 0, 0), std::nullopt);

    EXPECT_EQ(shell_parameter_end("${a:-\"}\"}", 0, 0), 8u);
    EXPECT_EQ(shell_parameter_end("${a:-'}'}", 0, 0), 8u);
    EXPECT_EQ(shell_parameter_end("${a:-${b}}", 0, 0), 9u);
    EXPECT_EQ(shell_parameter_end("${a:-{b}c}", 0, 0), 7u);  // a plain `{` does not nest
    EXPECT_EQ(shell_parameter_end("${a:-'}", 0, 0), std::nullopt);

    EXPECT_EQ(shell_brace_end("{a,{b,c}}", 0, 0), 8u);
    EXPECT_EQ(shell_brace_end("{a,\"}\"}", 0, 0), 6u);
    EXPECT_EQ(shell_brace_end("{`}`", 0, 0), 2u);  // backquotes are plain here
    EXPECT_EQ(shell_brace_end("{a,b", 0, 0), std::nullopt);

    EXPECT_EQ(shell_keyword_end("case x", 0, "case"), 4u);
    EXPECT_EQ(shell_keyword_end("case", 0, "case"), 4u);
    EXPECT_EQ(shell_keyword_end("cases", 0, "case"), std::nullopt);
    EXPECT_EQ(shell_keyword_end("esac)", 0, "esac"), 4u);
}

// One pass reports, for every brace it passes over, what a scan from that
// brace alone finds, and remembered ends answer as a fresh scan would.
TEST(BraceEnds, OnePassAgreesWithAScanPerBrace) {
    const std::vector<std::string> texts = {
        "{a,b}", "{{a}", "{a{b}c}d}", "{\"}\"}x}", "{'}'", "{${x}}", "{$(}", "{a\\}b}", "x{a,{b,c}}{d", "{{{{", "}{}{",
    };
    for (const auto& text : texts) {
        BraceEnds cached(text, 0);
        for (std::size_t open = 0; open < text.size(); ++open) {
            if (text[open] != '{') continue;
            std::map<std::size_t, std::optional<std::size_t>> reported;
            shell_brace_ends(text, open, 0, [&reported](std::size_t brace, std::optional<std::size_t> end) {
                reported.emplace(brace, end);
            });
            ASSERT_TRUE(reported.contains(open)) << text;
            for (const auto& [brace, end] : reported) EXPECT_EQ(end, shell_brace_end(text, brace, 0)) << text << " @" << brace;
            EXPECT_EQ(cached.end_of(open), shell_brace_end(text, open, 0)) << text << " @" << open;
        }
    }
}

TEST(WordEnd, ConsumesQuotedAndNestedPartsWhole) {
    struct Case {
        std::string_view text;
        std::size_t start;
        std::size_t end;
    };
    const Case cases[] = {
        {"a$(b c)d e", 0, 8},
        {"'abc", 0, 4},  // unclosed: to the end
        {"\"a b\" c", 0, 5},
        {"${a b} c", 0, 6},
        {"`a b` c", 0, 5},
        {"$'a\\' b' c", 0, 8},
        {"@(a|b) c", 0, 6},
        {"a\\ b c", 0, 4},
        {"a\\", 0, 2},
        {"a\fb", 0, 1},  // form feed delimits words
        {"a;b", 0, 1},
        {" a", 0, 0},
        {"a", 5, 5},
        {"\xC3\xA9t\xC3\xA9 x", 0, 5},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_word_end(c.text, c.start), c.end) << c.text;
}

} // namespace
} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax
