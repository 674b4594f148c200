// Every grammar in the build parses, and its string-literal nodes are the
// kinds the literal reader knows.
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/strings.hpp"
#include "syntax_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive {
namespace {

using Language = ShellEmbeddedCodeLanguage;
using testing::Parsed;

// Parses a small source in each listed language, finds the string literal around a marker word and
// compares the content that strings::literal reads from it. This ties the node kinds of each
// grammar to the kinds the literal reader knows: if a grammar renames its string node, the path
// comes back empty and the case fails. The second test pins the languages for which parsing gives
// no tree at all.
TEST(Grammars, EachFindsAStringLiteral) {
    struct Case {
        Language language;
        std::string source;
        std::string content;  // empty: no literal of ours there
    };
    // The content is what stands between the quotes, so the C++ raw string keeps its parentheses.
    // PHP appears with and without its opening tag because a snippet in either form has to parse.
    const Case cases[] = {
        {Language::Bash, "echo 'alpha beta'\n", "alpha beta"},
        {Language::C, "const char *s = \"alpha beta\";\n", "alpha beta"},
        {Language::Csharp, "var s = \"alpha beta\";\n", "alpha beta"},
        {Language::Cpp, "auto s = R\"(alpha beta)\";\n", "(alpha beta)"},
        // Its strings are "string_value" nodes, which no code is looked for in.
        {Language::Css, "a::before { content: \"alpha beta\"; }\n", ""},
        {Language::Elixir, "x = \"alpha beta\"\n", "alpha beta"},
        {Language::Go, "package m\nvar s = \"alpha beta\"\n", "alpha beta"},
        {Language::Haskell, "s = \"alpha beta\"\n", "alpha beta"},
        {Language::Html, "<a title=\"alpha beta\">x</a>\n", "alpha beta"},
        {Language::Java, "class A { String s = \"alpha beta\"; }\n", "alpha beta"},
        {Language::Json, "{\"k\": \"alpha beta\"}\n", "alpha beta"},
        {Language::Julia, "s = \"alpha beta\"\n", "alpha beta"},
        {Language::Kotlin, "val s = \"alpha beta\"\n", "alpha beta"},
        {Language::Lua, "local s = \"alpha beta\"\n", "alpha beta"},
        {Language::Perl, "my $s = 'alpha beta';\n", "alpha beta"},
        {Language::Php, "<?php $s = 'alpha beta';\n", "alpha beta"},
        {Language::Php, "$s = \"alpha beta\";\n", "alpha beta"},
        {Language::Powershell, "$s = 'alpha beta'\n", "alpha beta"},
        {Language::Python, "s = 'alpha beta'\n", "alpha beta"},
        {Language::R, "s <- \"alpha beta\"\n", "alpha beta"},
        {Language::Ruby, "s = \"alpha beta\"\n", "alpha beta"},
        {Language::Rust, "fn f() { let s = \"alpha beta\"; }\n", "alpha beta"},
        {Language::Sql, "SELECT 'alpha beta';\n", "alpha beta"},
        {Language::Swift, "let s = \"alpha beta\"\n", "alpha beta"},
        {Language::Toml, "s = \"alpha beta\"\n", "alpha beta"},
        {Language::Tsx, "const s = 'alpha beta';\n", "alpha beta"},
        {Language::Yaml, "s: \"alpha beta\"\n", "alpha beta"},
        // A plain scalar has no quotes to hold a content between.
        {Language::Yaml, "s: alpha beta\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.language)) + ": " + c.source);
        const Parsed parsed(c.source, c.language);
        ASSERT_TRUE(parsed.tree);
        const auto path = parsed.literal_path("alpha");
        // The marker is in every source, so an empty path means that no known literal kind
        // encloses it, not that the text is missing.
        if (c.content.empty()) {
            EXPECT_TRUE(path.empty());
            continue;
        }
        // Must come before the next line: the path ends at the literal itself, and back() on an
        // empty path is undefined.
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(parsed.slice(strings::literal(path.back(), parsed.text, name(c.language))->content), c.content);
    }
}

TEST(Grammars, LanguagesWithoutOneParseNothing) {
    // Being a known language does not imply having a grammar, so callers of parse have to handle
    // an empty result. The source is the same each time, which leaves the language as the only
    // cause.
    for (const auto language : {Language::Awk, Language::Jq, Language::Latex, Language::Diff, Language::Regex,
                                Language::Tailwind, Language::Graphql, Language::Markdown}) {
        EXPECT_FALSE(syntax_tree::parse("x = 'abc'", language)) << name(language);
    }
}

} // namespace
} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive
