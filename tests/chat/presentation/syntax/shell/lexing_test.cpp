// The shell lexer and scanner: lexemes, segments, here-documents, the word
// predicates and the character-level recognisers.
#include "chat/presentation/syntax/shell/embedded_ranges/lexing/scanning.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/lexing/shell_lexemes.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/scan.hpp"
#include "shell_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell {
namespace {

using embedded_ranges::ShellScan;
using embedded_ranges::lexing::HereDocument;
using Strings = std::vector<std::string>;
using testing::render;
using testing::slice;

// Feeds short shell texts to the lexer, the scanner and the small recognisers, and compares the
// results with table rows. Lexemes are compared through render and byte ranges through slice, so
// rows hold text where the code holds offsets. The scanner tests build on the lexer's output: they
// check how lexemes are grouped into commands and how here-document bodies are kept apart from
// them. The remaining tests call the predicates and character-level functions directly, which
// helps to place a failure seen in the larger tables.
std::vector<Strings> segments(const ShellScan& scan) {
    std::vector<Strings> out;
    for (const auto segment : scan.command_segments()) out.push_back(render(segment));
    return out;
}

TEST(LexShell, Lexemes) {
    struct Case {
        std::string text;
        Strings lexemes;
    };
    // A descriptor and its operator form one lexeme, so "2>&1" gives fd-redirection and then the
    // word 1, while a lone "12" stays a word. A hash starts a comment only at the start of a word,
    // hence "a#b" survives whole. The newline after a comment is kept, since it separates
    // commands. An escaped newline vanishes and joins its neighbours: a and b become "ab".
    const Case cases[] = {
        {"python3 -c 'print(1)'", {"python3", "-c", "print(1)"}},
        {"echo \"$HOME\"", {"echo", "?"}},
        {"echo '$HOME'", {"echo", "$HOME"}},
        {"ls 2>&1 | wc -l", {"ls", "fd-redirection", "1", "|", "wc", "-l"}},
        {"${HOME}", {"?", "{", "HOME", "}"}},
        {"# only a note", {}},
        {"echo a # note", {"echo", "a"}},
        {"echo a # note\nls", {"echo", "a", "NL", "ls"}},
        {"cat <<< x", {"cat", "<<<", "x"}},
        {"a &> f", {"a", "&>", "f"}},
        {"a ;; b", {"a", ";", ";", "b"}},
        {"a |& b", {"a", "|", "&", "b"}},
        {"a\\\nb c", {"ab", "c"}},
        {"echo a\\ b", {"echo", "a b"}},
        {"echo \"a\\\"b\\$c\\nd\"", {"echo", "a\"b$c\\nd"}},
        {"echo 'unterminated", {"echo", "?"}},
        {"echo trailing\\", {"echo", "trailing\\"}},
        {"echo \\\xC3\xA9x", {"echo", "\xC3\xA9x"}},
        {"a#b", {"a#b"}},
        {"x=`date`", {"?"}},
        {"", {}},
        {"<<", {"<<"}},
        {"12", {"12"}},
        {"2>", {"fd-redirection"}},
        {"a\r\nb", {"a", "NL", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render(embedded_ranges::lexing::lex_shell(c.text, {})), c.lexemes) << c.text;
    }
}

// render shows a missing value as "?", which a literal question mark would also produce, so the
// missing value is checked here on the lexeme itself. The dollar stands alone because the brace
// after it is an operator.
TEST(LexShell, ADollarIsAWordWithoutValue) {
    const std::string text = "${HOME}";
    const auto lexemes = embedded_ranges::lexing::lex_shell(text, {});
    ASSERT_EQ(lexemes.size(), 4u);
    EXPECT_EQ(slice(text, lexemes[0].span), "$");
    EXPECT_FALSE(lexemes[0].value);
    EXPECT_FALSE(lexemes[0].plain);
}

TEST(LexShell, WordFields) {
    // word is the index of the lexeme under test, counted from 0.
    struct Case {
        std::string text;
        std::size_t word;
        bool plain;
        std::optional<std::string> quoted_content;
        std::optional<std::pair<std::size_t, std::string>> quoted_tail;
        bool assignment;
    };
    // quoted_content needs the whole word to be quoted; quoted_tail needs only its end to be, with
    // prefix_length counting the value before it. In -e'print 1' the prefix is 2, in FOO="a b" it
    // is 4, and in ''"abc" it is 0 because the empty literal adds nothing to the value. Text after
    // the closing quote, an expansion or an escaped newline inside the quotes leaves both unset.
    const Case cases[] = {
        {"python3 -c 'print(1)'", 2, false, "print(1)", std::pair<std::size_t, std::string>{0, "print(1)"}, false},
        {"python3 -c 'print(1)'", 0, true, std::nullopt, std::nullopt, false},
        {"perl -e'print 1'", 1, false, std::nullopt, std::pair<std::size_t, std::string>{2, "print 1"}, false},
        {"x ''\"abc\"", 1, false, "abc", std::pair<std::size_t, std::string>{0, "abc"}, false},
        {"x \"a\\\nb\"", 1, false, std::nullopt, std::nullopt, false},
        {"x 'a'b", 1, false, std::nullopt, std::nullopt, false},
        {"x \"a$b\"", 1, false, std::nullopt, std::nullopt, false},
        {"x 'two\nlines'", 1, false, "two\nlines", std::pair<std::size_t, std::string>{0, "two\nlines"}, false},
        {"FOO=\"a b\" cmd", 0, false, std::nullopt, std::pair<std::size_t, std::string>{4, "a b"}, true},
        {"\"FOO\"=x", 0, false, std::nullopt, std::nullopt, false},
        {"x ''", 1, false, "", std::pair<std::size_t, std::string>{0, ""}, false},
    };
    for (const auto& c : cases) {
        const auto lexemes = embedded_ranges::lexing::lex_shell(c.text, {});
        // Guards the index below. Being in the test body, a failure here ends the whole test, so
        // later rows do not run.
        ASSERT_LT(c.word, lexemes.size()) << c.text;
        const auto& word = lexemes[c.word];
        EXPECT_EQ(word.plain, c.plain) << c.text;
        EXPECT_EQ(word.is_assignment, c.assignment) << c.text;
        // Stays unset when the field is unset, which keeps "no quoted content" distinct from the
        // empty content of ''.
        std::optional<std::string> content;
        if (word.quoted_content) content = slice(c.text, *word.quoted_content);
        EXPECT_EQ(content, c.quoted_content) << c.text;
        std::optional<std::pair<std::size_t, std::string>> tail;
        if (word.quoted_tail) tail = std::pair{word.quoted_tail->prefix_length, slice(c.text, word.quoted_tail->content)};
        EXPECT_EQ(tail, c.quoted_tail) << c.text;
    }
}

TEST(ShellScan, Segments) {
    struct Case {
        std::string text;
        std::vector<Strings> segments;
    };
    // Redirections and their targets stay inside the segment, while separators, parentheses and
    // braces end it and are dropped. Nothing is recorded between adjacent separators, so ";;&&"
    // gives no segments instead of empty ones.
    const Case cases[] = {
        {"ls 2>&1 | wc -l", {{"ls", "fd-redirection", "1"}, {"wc", "-l"}}},
        {"a && b || c; d & e", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}},
        {"(a) {b;} \n\n c > f", {{"a"}, {"b"}, {"c", ">", "f"}}},
        {"", {}},
        {";;&&", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(segments(ShellScan(c.text)), c.segments) << c.text;
}

// A here-document reduced to comparable values, with the body as text. In the rows below verbatim
// is false for a body whose leading tab <<- would strip and for one without a terminator; literal
// matches quoted in each row.
struct DocumentFacts {
    std::string body;
    bool terminated;
    bool quoted;
    bool verbatim;
    bool literal;
    bool operator==(const DocumentFacts&) const = default;
};

// Body spans are offsets into the whole scanned text, so they are cut from scan.text and not from
// a line or segment.
std::vector<DocumentFacts> documents(const ShellScan& scan) {
    std::vector<DocumentFacts> out;
    for (const auto& d : scan.here_documents) {
        out.push_back({slice(scan.text, d.body), d.terminated, d.quoted, d.verbatim, d.literal});
    }
    return out;
}

TEST(ShellScan, HereDocuments) {
    struct Case {
        std::string text;
        std::vector<DocumentFacts> documents;
        Strings lexemes;
    };
    // With <<A <<B both bodies follow the same newline and are read in operator order: "1\n" up to
    // A, then "2\n" up to B. An operator with no newline after it, or a delimiter with an unclosed
    // quote, yields no document. <<- accepts tabs before the terminator without affecting
    // verbatim, as the "flat" row shows. An empty delimiter ends the body at the first empty line.
    const Case cases[] = {
        {"cat <<'EOF'\nx=$y\nEOF\necho done", {{"x=$y\n", true, true, true, true}},
         {"cat", "<<", "EOF", "NL", "echo", "done"}},
        {"cat <<EOF\nplain\nEOF", {{"plain\n", true, false, true, false}}, {"cat", "<<", "EOF", "NL"}},
        {"cat <<-EOF\n\tindented\n\tEOF\nls", {{"\tindented\n", true, false, false, false}}, {"cat", "<<-", "EOF", "NL", "ls"}},
        {"cat <<-'EOF'\nflat\n\t\tEOF\n", {{"flat\n", true, true, true, true}}, {"cat", "<<-", "EOF", "NL"}},
        {"cat <<EOF\nno end\nhere", {{"no end\nhere", false, false, false, false}}, {"cat", "<<", "EOF", "NL"}},
        {"cat <<EOF", {}, {"cat", "<<", "EOF"}},
        {"cat <<A <<B\n1\nA\n2\nB\n", {{"1\n", true, false, true, false}, {"2\n", true, false, true, false}},
         {"cat", "<<", "A", "<<", "B", "NL"}},
        {"cat <<EOF\r\nbody\r\nEOF\r\nls", {{"body\r\n", true, false, true, false}}, {"cat", "<<", "EOF", "NL", "ls"}},
        {"cat <<''\nline\n\nafter", {{"line\n", true, true, true, true}}, {"cat", "<<", "", "NL", "after"}},
        {"cat 0<<E\nb\nE\n", {{"b\n", true, false, true, false}}, {"cat", "fd-redirection", "E", "NL"}},
        {"cat <<\\EOF\n$x\nEOF\n", {{"$x\n", true, true, true, true}}, {"cat", "<<", "EOF", "NL"}},
        {"cat <<'EO\n", {}, {"cat", "<<", "?"}},
        {"echo '<<X'\nX\n", {}, {"echo", "<<X", "NL", "X", "NL"}},
        {"cat <<E # c\nE\n", {{"", true, false, true, false}}, {"cat", "<<", "E", "NL"}},
    };
    for (const auto& c : cases) {
        const ShellScan scan(c.text);
        EXPECT_EQ(documents(scan), c.documents) << c.text;
        // Checked on the same scan because a body must leave the lexeme list as well as appear as
        // a document: after NL comes the text behind the terminator.
        EXPECT_EQ(render(scan.lexemes), c.lexemes) << c.text;
    }
}

TEST(ShellScan, OperatorPositionsOfHereDocuments) {
    const ShellScan scan("echo x\ncat a <<E\nb\nE\n");
    ASSERT_EQ(scan.here_documents.size(), 1u);
    // "echo x" and its newline take offsets 0 to 6 and "cat a " takes 7 to 12, so the operator
    // starts at 13. The lookup needs that exact offset; 12, the space before it, finds nothing.
    EXPECT_EQ(scan.here_documents[0].operator_position, 13u);
    EXPECT_NE(scan.here_document_at(13), nullptr);
    EXPECT_EQ(scan.here_document_at(12), nullptr);
}

TEST(ShellLexemePredicates, Table) {
    // The first equals sign ends the name, so "a1_b=c=d" passes, and the value may be empty.
    // Quotes count as ordinary characters here, so a quoted name fails.
    for (const char* yes : {"FOO=1", "_x=", "a1_b=c=d"}) EXPECT_TRUE(embedded_ranges::lexing::is_assignment(yes)) << yes;
    for (const char* no : {"=x", "1a=b", "a-b=c", "abc", "\"A\"=b"}) EXPECT_FALSE(embedded_ranges::lexing::is_assignment(no)) << no;
    for (const char* yes : {"!", "if", "do", "then", "elif", "else", "time", "while", "until"}) {
        EXPECT_TRUE(embedded_ranges::lexing::is_control_prefix(yes)) << yes;
    }
    for (const char* no : {"sudo", "Time", "for", ""}) EXPECT_FALSE(embedded_ranges::lexing::is_control_prefix(no)) << no;
    for (const char* yes : {"env", "/usr/bin/env", "C:\\bin\\ENV.EXE", "Env"}) {
        EXPECT_TRUE(embedded_ranges::lexing::is_env_executable(yes)) << yes;
    }
    for (const char* no : {"envy", "env/x", ".exe", "printenv"}) EXPECT_FALSE(embedded_ranges::lexing::is_env_executable(no)) << no;
}

TEST(NextArgumentWord, PassesOverRedirectionsAndTheirTargets) {
    const auto lexemes = embedded_ranges::lexing::lex_shell("a > out 2> err b << E c <<< s d ; e", {});
    // Advanced by each call, which is what ends the loop. The semicolon is passed over like any
    // other operator and e is still returned, so a caller wanting one command must pass one
    // segment. Each word here has a value; dereferencing one without would be undefined.
    std::size_t cursor = 0;
    Strings words;
    while (const auto* word = embedded_ranges::lexing::next_argument_word(lexemes, cursor)) words.push_back(*word->value);
    EXPECT_EQ(words, (Strings{"a", "b", "c", "d", "e"}));
    EXPECT_GE(cursor, lexemes.size());
}

TEST(ShellOperator, LongestFirst) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> op;
    };
    // Testing a shorter operator first would split "<<<" into "<<" and "<". A double semicolon has
    // no entry of its own and gives ";", which is why the lexer yields two.
    const Case cases[] = {{"<<<x", "<<<"}, {"<<-", "<<-"}, {"&>x", "&>"}, {"&&", "&&"}, {">&1", ">&"}, {";;", ";"},
                          {"}", "}"},      {"a", std::nullopt}, {"", std::nullopt}, {"<", "<"}, {"<<", "<<"}};
    for (const auto& c : cases) EXPECT_EQ(embedded_ranges::lexing::shell_operator(c.text), c.op) << c.text;
}

TEST(NumericDescriptorRedirection, Lengths) {
    struct Case {
        std::string_view text;
        std::optional<std::size_t> length;
    };
    // The length covers digits and operator but not the target: "10>>f" is 2 + 2 = 4. Digits
    // without a redirection operator, as in "22" or "2|x", give no length.
    const Case cases[] = {{"2>&1", 3}, {"2>f", 2}, {"10>>f", 4}, {"0<<-E", 4}, {"1<<<x", 4}, {"2&>f", 3},
                          {"2a", std::nullopt}, {"22", std::nullopt}, {"2|x", std::nullopt}, {">", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(embedded_ranges::lexing::numeric_descriptor_redirection_length(c.text), c.length) << c.text;
}

TEST(ConsumeQuotedLiteral, Cases) {
    struct Case {
        std::string text;
        std::string value;
        bool has_value;
        bool clean;
        std::size_t next;
    };
    // next is the offset just past the closing quote, or the text's length if there is none. An
    // expansion clears has_value but still appends the raw text; an escaped newline does the
    // reverse, keeping the value and clearing clean. An escaped dollar clears neither.
    const Case cases[] = {
        {"'a\\b'x", "a\\b", true, true, 5},
        {"\"a\\nb\"", "a\\nb", true, true, 6},
        {"\"a\\$b\"", "a$b", true, true, 6},
        {"\"a$b\"", "a$b", false, true, 5},
        {"\"a\\\nb\"", "ab", true, false, 6},
        {"\"open", "open", false, false, 5},
        {"'", "", false, false, 1},
        {"\"end\\", "end\\", false, false, 5},
    };
    for (const auto& c : cases) {
        // Starts non-empty to show that the literal is appended and not assigned; value_before
        // must then be 3, the length on entry.
        std::string value = "pre";
        bool has_value = true;
        const auto literal = embedded_ranges::lexing::consume_quoted_literal(c.text, 0, value, has_value);
        EXPECT_EQ(value, "pre" + c.value) << c.text;
        EXPECT_EQ(has_value, c.has_value) << c.text;
        EXPECT_EQ(literal.clean, c.clean) << c.text;
        EXPECT_EQ(literal.next, c.next) << c.text;
        EXPECT_EQ(literal.value_before, 3u) << c.text;
    }
}

} // namespace
} // namespace tovalo::chat::presentation::syntax::shell
