/*
 * Checks how a raw shell word becomes a list of alternatives, each a sequence of pieces such as
 * literal text, the home directory or an unknown value. Most tables run through expect_expansions,
 * which parses a word and compares its described alternatives, in order, along with the uncertain
 * flag. The later tests call the helpers for substitutions, combining, marker search and literal
 * words directly. Limits on alternatives and on depth recur throughout; past them the answer
 * shrinks to a coarse piece instead of growing.
 */
#include "services/skill_registry/verification/shell_delete_scan/expansion/word_expansion.hpp"

#include "services/skill_registry/verification/shell_delete_scan/expansion/describe.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/parameter_expansion.hpp"
#include "services/skill_registry/verification/shell_delete_scan/expansion/scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion {
namespace {

using Alternatives = std::vector<std::string>;

std::string repeated_text(std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

// A brace list with `count` branches b0, b1, ...
std::string brace_list(std::size_t count) {
    std::string out = "{";
    // The comma goes before every branch but the first, so a count of 2 gives `{b0,b1}`.
    for (std::size_t i = 0; i < count; ++i) out += (i ? ",b" : "b") + std::to_string(i);
    return out + "}";
}

struct ExpansionCase {
    std::string word;
    Alternatives alternatives;
    // Defaults to false, so only rows that expect an uncertain answer spell it out.
    bool uncertain = false;
};

void expect_expansions(const std::vector<ExpansionCase>& cases) {
    for (const auto& c : cases) {
        const auto expanded = scanner::parse(c.word);
        EXPECT_EQ(describe(expanded.alternatives), c.alternatives) << c.word;
        EXPECT_EQ(expanded.uncertain, c.uncertain) << c.word;
    }
}

TEST(WordExpansion, HomeMarkersQuotesAndTilde) {
    // Single quotes or a backslash turn `$HOME` into text, while double quotes leave it active. A
    // double-quoted tilde is plain text. The whole variable name has to match, so `$HOMEDIR` is
    // merely Dynamic. `''` yields one empty literal, not an alternative without pieces.
    expect_expansions({
        {"~/x", {"[Home, Literal(/x)]"}},
        {"~user/x", {"[Home, Literal(/x)]"}},
        {"~", {"[Home]"}},
        {"a~", {"[Literal(a~)]"}},
        {"x/~", {"[Literal(x/~)]"}},
        {"{~,/tmp}", {"[Home]", "[Literal(/tmp)]"}},
        {"x{~,/}", {"[Literal(x~)]", "[Literal(x/)]"}},  // a tilde prefix only at the start of the word
        {"$HOME/a", {"[Home, Literal(/a)]"}},
        {"\"$HOME\"/a", {"[Home, Literal(/a)]"}},
        {"$CODEX_HOME/x", {"[Home, Literal(/x)]"}},
        {"$\"$HOME\"", {"[Home]"}},
        {"'$HOME'", {"[Literal($HOME)]"}},
        {"\\$HOME", {"[Literal($HOME)]"}},
        {"\"~\"", {"[Literal(~)]"}},
        {"$HOMEDIR", {"[Dynamic]"}},
        {"$x/$y", {"[Dynamic, Literal(/), Dynamic]"}},
        {"''", {"[Literal()]"}},
        {"$'\\x2f'", {"[Literal(/)]"}},
        {"\"a\\$b\\c\"", {"[Literal(a$b\\c)]"}},
        {"\\\xC3\xA9x", {"[Literal(\xC3\xA9x)]"}},
        {"a\\\nb", {"[Literal(ab)]"}},
    });
}

TEST(WordExpansion, ParameterExpansions) {
    // With `:-` or `-`, the parameter's own value comes first and the default second. With `:+` or
    // `+`, the first alternative is empty, for the case where nothing is substituted. The message
    // of `:?` never becomes part of the word, so `$HOME` there leaves Dynamic. Two defaults in one
    // word multiply to 2 * 2 = 4 alternatives. Cutting a suffix or a substring from HOME may still
    // leave a home path, hence PossibleHome.
    expect_expansions({
        {"${HOME}", {"[Home]"}},
        {"${CODEX_HOME:?}", {"[Home]"}},
        {"${x:-/}", {"[Dynamic]", "[Literal(/)]"}},
        {"${HOME:-/tmp}", {"[Home]", "[Literal(/tmp)]"}},
        {"${HOME:-\"/a\"}", {"[Home]", "[Literal(/a)]"}},
        {"${HOME-{a,b}}", {"[Home, Literal(})]", "[Literal({a,b})]"}},  // a plain `{` does not nest in ${...}
        {"${x:+/a}", {"[]", "[Literal(/a)]"}},
        {"${x+$HOME}", {"[]", "[Home]"}},
        {"${x:?$HOME}", {"[Dynamic]"}},
        {"${#x}", {"[NonEmptyDynamic]"}},
        {"${#}", {"[Dynamic]"}},
        {"${HOME#*/}", {"[NonEmptyDynamic]"}},
        {"${HOME##*/}", {"[NonEmptyDynamic]"}},
        {"${x##*/}", {"[Dynamic]"}},
        {"${HOME%/*}", {"[PossibleHome]"}},
        {"${x/a/$HOME}", {"[PossibleHome]"}},
        {"${x%/*}", {"[Dynamic]"}},
        {"${HOME:0:1}", {"[PossibleHome]"}},
        {"${x[0]}", {"[Dynamic]"}},
        {"${!x}", {"[Dynamic]"}},
        {"${1}", {"[Dynamic]"}},
        {"${}", {"[Dynamic]"}},
        {"/${x:-a}/${y:-b}", {"[Literal(/), Dynamic, Literal(/), Dynamic]", "[Literal(/), Dynamic, Literal(/b)]",
                              "[Literal(/a/), Dynamic]", "[Literal(/a/b)]"}},
        // A default before 64 operand alternatives is one too many.
        {"${x:-" + repeated_text("${y:-b}", 6) + "}", {"[PossibleHome]"}, true},
    });
}

TEST(WordExpansion, GlobsBracesAndSpecialParameters) {
    // `$1` and `$@` stay literal text here, unlike the braced `${1}`, which is Dynamic. In `$*`
    // and `$?` the second character is read as a glob, leaving the dollar sign as a literal before
    // it. An unclosed `[ab` is a single Glob, but an unclosed `{a,b` is text.
    expect_expansions({
        {"/{a,b}/c", {"[Literal(/a/c)]", "[Literal(/b/c)]"}},
        {"{a,b}{c,d}", {"[Literal(ac)]", "[Literal(ad)]", "[Literal(bc)]", "[Literal(bd)]"}},
        {"{a,$HOME}", {"[Literal(a)]", "[Home]"}},
        {"{1..3}", {"[Literal({1..3})]"}},
        {"{a}", {"[Literal({a})]"}},
        {"{a,b", {"[Literal({a,b)]"}},
        {"*", {"[Glob]"}},
        {"a?", {"[Literal(a), Glob]"}},
        {"[ab]c", {"[Glob, Literal(c)]"}},
        {"[ab", {"[Glob]"}},
        {"@(a|b)x", {"[Glob, Literal(x)]"}},
        {"$1", {"[Literal($1)]"}},
        {"$@", {"[Literal($@)]"}},
        {"$*", {"[Literal($), Glob]"}},
        {"$?", {"[Literal($), Glob]"}},
        {"\"*\"", {"[Literal(*)]"}},
    });
}

TEST(WordExpansion, CommandSubstitutions) {
    // A simple printf of known text is worked out to a literal: `printf '%s/' a` gives `a/`. Other
    // commands are judged by whether a home marker appears in them, so `echo hi` is Dynamic
    // although its output is fixed.
    expect_expansions({
        {"$(printf /)", {"[Literal(/)]"}},
        {"\"$(printf /)\"", {"[Literal(/)]"}},
        {"`printf '%s/' a`", {"[Literal(a/)]"}},
        {"$(echo hi)", {"[Dynamic]"}},
        {"$(echo $HOME)", {"[PossibleHome]"}},
        {"$(echo ${HOME})", {"[PossibleHome]"}},
        {"`echo ~`", {"[PossibleHome]"}},
        {"$(cat <<E\n$HOME\nE\n)", {"[PossibleHome]"}},  // here-document bodies count
        {"$(printf %d 1)", {"[PossibleHome]"}},
    });
}

TEST(WordExpansion, UnclosedPartsAreTextAndSetUncertain) {
    // The text is kept with its opening delimiter, except that an active `$HOME` in the unclosed
    // part turns it into PossibleHome. In `$'\x'` the quotes are closed but the escape has no
    // digits, so it too is uncertain, and its body is kept undecoded after the dollar sign.
    expect_expansions({
        {"\"$HOME", {"[PossibleHome]"}, true},
        {"\"abc", {"[Literal(\"abc)]"}, true},
        {"'abc", {"[Literal('abc)]"}, true},
        {"`echo", {"[Literal(`echo)]"}, true},
        {"$(echo", {"[Literal($(echo)]"}, true},
        {"$(echo $HOME", {"[PossibleHome]"}, true},
        {"${x", {"[Literal(${x)]"}, true},
        {"!(x", {"[Literal(!(x)]"}, true},
        {"a\\", {"[Literal(a\\)]"}, true},
        {"$'\\x'", {"[Literal($\\x)]"}, true},
        {"$'abc", {"[Literal($'abc)]"}, true},
    });
}

TEST(WordExpansion, StaysWithinItsAlternativeLimit) {
    // Six two-way lists give exactly 64 words, in the shell's order.
    Alternatives words;
    for (unsigned bits = 0; bits < 64; ++bits) {
        std::string word;
        // The highest bit picks the first letter, so the last list varies fastest: bits 0, 1 and 2
        // give aaaaaa, aaaaab and aaaaba.
        for (int list = 5; list >= 0; --list) word += (bits >> list) & 1 ? 'b' : 'a';
        words.push_back("[Literal(" + word + ")]");
    }
    Alternatives branches;
    for (std::size_t i = 0; i < 64; ++i) branches.push_back("[Literal(b" + std::to_string(i) + ")]");

    // Too many words across several lists collapse the whole word, but a single list with 65
    // branches collapses alone and keeps the `x` and `y` around it. In the last row 64 nested
    // alternatives plus `x` make 65.
    expect_expansions({
        {repeated_text("{a,b}", 6), words},
        {repeated_text("{a,b}", 7), {"[PossibleHome]"}, true},
        {brace_list(64), branches},
        {"x" + brace_list(65) + "y", {"[Literal(x), PossibleHome, Literal(y)]"}, true},
        // One list whose branches give 65 alternatives together.
        {"{" + repeated_text("{a,b}", 6) + ",x}", {"[PossibleHome]"}, true},
    });
}

TEST(WordExpansion, DepthLimitsGiveBoundedAnswers) {
    // The limit is inclusive: at kMaxExpansionDepth a word is still parsed in full, and one level
    // deeper it becomes a single uncertain piece, chosen by whether the text holds a home marker.
    EXPECT_EQ(scanner::parse("$HOME", kMaxExpansionDepth + 1), (ExpandedWord{{{Piece::possible_home()}}, true}));
    EXPECT_EQ(scanner::parse("/x", kMaxExpansionDepth + 1), (ExpandedWord{{{Piece::dynamic()}}, true}));
    EXPECT_EQ(scanner::parse("/x", kMaxExpansionDepth), (ExpandedWord{{{Piece::literal("/x")}}, false}));
    EXPECT_EQ(parse_parameter_alternatives("HOME", kMaxExpansionDepth + 1),
              (ExpandedWord{{{Piece::dynamic()}}, true}));

    // Forty nested defaults would give 41 alternatives, forty times Home and one `/`. That is
    // within the limit of 64, so it is the depth that forces the collapse.
    const auto nested_home = scanner::parse(repeated_text("${HOME:-", 40) + "/" + repeated_text("}", 40));
    EXPECT_EQ(nested_home, (ExpandedWord{{{Piece::possible_home()}}, true}));
    const auto nested_quotes = scanner::parse(repeated_text("\"$(echo ", 20) + "x" + repeated_text(")\"", 20));
    EXPECT_EQ(nested_quotes, (ExpandedWord{{{Piece::dynamic()}}, false}));
}

TEST(CommandSubstitutionPiece, JudgesDeepScriptsByTheirText) {
    struct Case {
        std::string_view script;
        std::size_t depth;
        Piece piece;
    };
    // One level below the limit the quotes in `echo '$HOME'` are still respected and the answer is
    // Dynamic. The printf row gets its literal even well past the limit.
    const Case cases[] = {
        {"echo $HOME", kMaxExpansionDepth, Piece::possible_home()},
        {"echo ~", kMaxExpansionDepth, Piece::possible_home()},
        {"echo '$CODEX_HOME'", kMaxExpansionDepth, Piece::possible_home()},  // the text alone decides
        {"echo x", kMaxExpansionDepth, Piece::dynamic()},
        {"echo '$HOME'", kMaxExpansionDepth - 1, Piece::dynamic()},
        {"printf /", kMaxExpansionDepth + 8, Piece::literal("/")},
    };
    for (const auto& c : cases) EXPECT_EQ(command_substitution_piece(c.script, c.depth), c.piece) << c.script;
}

TEST(CombineAlternatives, MergesLiteralsAndCollapsesPastTheLimit) {
    const std::vector<Alternative> left = {{Piece::home(), Piece::literal("/a")}, {}};
    const std::vector<Alternative> right = {{Piece::literal("b"), Piece::glob()}, {Piece::dynamic()}};
    // Left alternatives form the outer loop, and literals that meet at the seam merge: `/a` and
    // `b` become `/ab`. The empty left alternative stands for empty text, so it passes the right
    // side through unchanged.
    EXPECT_EQ(describe(combine_alternatives(left, right).alternatives),
              (Alternatives{"[Home, Literal(/ab), Glob]", "[Home, Literal(/a), Dynamic]", "[Literal(b), Glob]",
                            "[Dynamic]"}));
    // Here `{}` is a list without alternatives, not one empty alternative, so there is nothing to
    // pair with and the product is empty.
    EXPECT_TRUE(combine_alternatives(left, {}).alternatives.empty());

    const std::vector<Alternative> eight(8, Alternative{Piece::literal("x")});
    EXPECT_EQ(combine_alternatives(eight, eight).alternatives.size(), 64u);
    const std::vector<Alternative> nine(9, Alternative{Piece::literal("x")});
    // 8 * 9 = 72 passes the limit of 64 that 8 * 8 just meets, so the product is replaced by one
    // uncertain PossibleHome.
    EXPECT_EQ(combine_alternatives(eight, nine), (ExpandedWord{{{Piece::possible_home()}}, true}));

    std::vector<Alternative> alternatives = {{Piece::literal("a")}, {Piece::home()}, {}};
    // Changes the list in place, extending a trailing literal and otherwise adding a new piece,
    // also to an alternative that was empty.
    append_piece(alternatives, Piece::literal("/"));
    EXPECT_EQ(describe(alternatives), (Alternatives{"[Literal(a/)]", "[Home, Literal(/)]", "[Literal(/)]"}));
}

TEST(RawHasActiveHomeMarker, SeesOnlyMarkersThatStillExpand) {
    // This check is coarser than the parser: a double-quoted tilde counts here, though parsing
    // reads it as text. In `$HOME_DIR$HOME` the first name does not match, and the search must go
    // on to the second.
    for (const std::string_view word : {"\"$HOME\"", "${HOME:-x}", "~x", "\"~\"", "$HOME_DIR$HOME", "${CODEX_HOME}",
                                        "x$CODEX_HOME", "\"$HOME"}) {
        EXPECT_TRUE(raw_has_active_home_marker(word)) << word;
    }
    for (const std::string_view word : {"'$HOME'", "\\$HOME", "$HOME_DIR", "a~", "'unclosed $HOME", "x\\",
                                        "${HOMEDIR}", "\\~"}) {
        EXPECT_FALSE(raw_has_active_home_marker(word)) << word;
    }
}

TEST(PossibleLiteralWords, KeepsOnlyFullyKnownAlternatives) {
    // The `$x` branch is dropped without discarding its sibling. In the next line the alternative
    // without pieces counts as known and becomes the empty string.
    EXPECT_EQ(possible_literal_words("/{a,$x}"), (std::vector<std::string>{"/a"}));
    EXPECT_EQ(possible_literal_words("${x:+b}"), (std::vector<std::string>{"", "b"}));
    EXPECT_EQ(possible_literal_words("'a b'/{c,d}"), (std::vector<std::string>{"a b/c", "a b/d"}));
    EXPECT_TRUE(possible_literal_words("$HOME").empty());
}

} // namespace
} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion
