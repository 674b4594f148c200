// The language of a literal from its surroundings and its content, and of
// file names.
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/inference.hpp"
#include "syntax_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive {
namespace {

using Language = ShellEmbeddedCodeLanguage;
using testing::Parsed;

// Works out which language a string literal holds, given the code around it. The helper parses
// nothing itself: it takes a parsed document, finds the literal that contains the marker, cuts out
// its content and passes both, with the node path and any known variable languages, to
// language_for_literal. The later tests call two narrower functions directly: expression_language,
// which judges a whole expression, and path_language, which judges a file name.
std::optional<Language> infer(const Parsed& parsed, std::string_view marker, const inference::Bindings& bindings = {}) {
    const auto path = parsed.literal_path(marker);
    EXPECT_FALSE(path.empty()) << marker;
    if (path.empty()) return std::nullopt;
    const auto literal = strings::literal(path.back(), parsed.text, name(parsed.language));
    const auto code = parsed.slice(literal->content);
    return inference::language_for_literal(path, parsed.text, code, parsed.language, bindings);
}

TEST(LanguageForLiteral, FromKeysCalleesContextAndContent) {
    struct Case {
        Language document;
        std::string source;
        // Text inside the wanted literal. It is needed because one source can hold several
        // literals with different answers, as in the two execute cases.
        std::string marker;
        std::optional<Language> expected;
    };
    // "plain words" says nothing by its content, so a language found for it must come from the
    // surroundings. Position counts too: the first argument of execute is SQL, the second is not.
    // Class lists need more evidence outside TSX: "flex gap-2" is enough there, while Python needs
    // a longer list such as "flex items-center gap-2". An opening brace alone does not make a text
    // JSON.
    const Case cases[] = {
        // Too short for any context.
        {Language::Python, "db.execute(\"ab\")\n", "ab", std::nullopt},
        {Language::Tsx, "const o = { innerHTML: \"plain words\" };\n", "plain", Language::Html},
        {Language::Python, "d = {\"cmd\": \"make all\"}\n", "make", Language::Bash},
        {Language::Python, "db.execute(\"plain words\", \"other words\")\n", "plain", Language::Sql},
        {Language::Python, "db.execute(\"plain words\", \"other words\")\n", "other", std::nullopt},
        // Only a tagged template of html is html by its callee.
        {Language::Tsx, "html(\"plain words\");\n", "plain", std::nullopt},
        {Language::Tsx, "const t = html`plain words`;\n", "plain", Language::Html},
        {Language::Python, "re.sub(\"a+b\", \"c\", s)\n", "a+b", Language::Regex},
        {Language::Python, "other.sub(\"a+b\", \"c\", s)\n", "a+b", std::nullopt},
        {Language::Tsx, "const r = new RegExp(\"a+b\");\n", "a+b", Language::Regex},
        {Language::Tsx, "const r = x.RegExp(\"a+b\");\n", "a+b", std::nullopt},
        // The file written to names the language, unless the literal is a file name.
        {Language::Python, "open(\"out.py\").write(\"print(1)\")\n", "print", Language::Python},
        {Language::Python, "open(\"out.py\").write(\"script.rs\")\n", "script", std::nullopt},
        {Language::Python, "save({\"path\": \"a.rb\", \"body\": \"puts 1\"})\n", "puts", Language::Ruby},
        {Language::Python, "Path(\"x.sql\").write_text(\"plain words\")\n", "plain", Language::Sql},
        // Class lists.
        {Language::Python, "x = \"flex items-center gap-2\"\n", "flex", Language::Tailwind},
        {Language::Python, "x = \"flex gap-2\"\n", "flex", std::nullopt},
        {Language::Tsx, "x = \"flex gap-2\";\n", "flex", Language::Tailwind},
        {Language::Tsx, "x = \"hidden\";\n", "hidden", std::nullopt},
        {Language::Tsx, "x = \"md:hidden\";\n", "hidden", Language::Tailwind},
        {Language::Python, "x = \"md:hidden\"\n", "hidden", std::nullopt},
        // Content.
        {Language::Python, "x = '{\"a\": [1, 2]}'\n", "a", Language::Json},
        {Language::Python, "x = '{not json at all'\n", "not", std::nullopt},
        {Language::Python, "x = \"select a from t\"\n", "select", Language::Sql},
        {Language::Python, "x = \"<!DOCTYPE html><p>\"\n", "DOCTYPE", Language::Html},
        {Language::Python, "x = \"def f(a):\\n    return a\"\n", "def", Language::Python},
        {Language::Python, "x = \"plain words only\"\n", "plain", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " @ " + c.marker);
        const Parsed parsed(c.source, c.document);
        EXPECT_EQ(infer(parsed, c.marker), c.expected);
    }
}

TEST(LanguageForLiteral, BoundVariableAssignedTheLiteral) {
    const Parsed parsed("script = \"plain words\"\n", Language::Python);
    // The binding applies through the name of the variable the literal is assigned to. A binding
    // for another name changes nothing, and the content gives no language either.
    EXPECT_EQ(infer(parsed, "plain", {{"script", Language::Lua}}), Language::Lua);
    EXPECT_EQ(infer(parsed, "plain", {{"other", Language::Lua}}), std::nullopt);
}

TEST(ExpressionLanguage, PartsMustAgree) {
    struct Case {
        std::string source;
        std::optional<Language> expected;
    };
    // Parts are collected through operators and nested calls, and two different languages cancel
    // out instead of the first one winning. Parts that name no language, such as 3 or "x", have no
    // say, so "known" alone decides the last case.
    const Case cases[] = {
        {"p = \"a.py\" + \"b.py\"\n", Language::Python},
        {"p = \"a.py\" + \"b.rs\"\n", std::nullopt},
        {"p = f(g(\"a.py\"), h(\"b.rs\"))\n", std::nullopt},
        {"p = f(g(\"a.py\"), h(\"b.py\"), 3)\n", Language::Python},
        {"p = known + \"x\"\n", Language::Go},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const Parsed parsed(c.source, Language::Python);
        const auto assignment = parsed.first_of_kind("assignment");
        ASSERT_TRUE(assignment);
        // Only the right-hand side is judged; the assigned name plays no part here.
        const auto value = syntax_tree::field(*assignment, "right");
        ASSERT_TRUE(value);
        EXPECT_EQ(inference::expression_language(*value, parsed.text, {{"known", Language::Go}}), c.expected);
    }
}

TEST(PathLanguage, ExtensionsWithoutCase) {
    struct Case {
        std::string text;
        std::optional<Language> expected;
    };
    // Blanks and parentheses rule a text out as a file name, since it is then more likely a
    // command or an expression, but a tab does not. A leading dot starts no extension, and an
    // unknown one such as "gz" gives nothing.
    const Case cases[] = {
        {"X.PY", Language::Python},   {"src/main.rs", Language::Rust}, {"notes.gz", std::nullopt},
        {".bashrc", std::nullopt},    {"a b.py", std::nullopt},        {"a\tb.py", Language::Python},
        {"f(x).py", std::nullopt},    {"setup.sh", Language::Bash},    {"query.gql", Language::Graphql},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(inference::path_language(c.text), c.expected);
    }
}

} // namespace
} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive
