// Where string literals keep their text, in the grammars' own trees.
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/strings.hpp"
#include "syntax_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive {
namespace {

using Language = ShellEmbeddedCodeLanguage;
using testing::Parsed;

// Parses short sources with each language's own grammar, walks to one literal node in the tree and
// checks what strings::literal reports for it. The result has three parts: the span between the
// delimiters, the text pieces left between interpolations, and a raw flag. Parsed::slice turns the
// byte spans back into text, so the expected values are strings and not offsets.
struct Expected {
    std::string content;
    // In f"ab{y}cd" the content is ab{y}cd and the pieces are ab and cd. A literal that is one
    // interpolation, f"{y}", has content but no piece.
    std::vector<std::string> pieces;
    // Go's `a\nb` and "a\nb" give equal content and pieces, so this flag alone tells them apart.
    bool raw;
};

TEST(StringLiteralContents, DelimitersPiecesAndRawness) {
    struct Case {
        Language language;
        std::string source;
        std::string marker;  // picks the literal node
        // Empty when strings::literal must refuse a node that the search below still finds.
        std::optional<Expected> expected;
    };
    // Content is compared undecoded: "a\\nb" here stands for a backslash and an n, as in the
    // source, not for a line break.
    const Case cases[] = {
        {Language::Python, "x = f\"ab{y}cd\"\n", "ab", Expected{"ab{y}cd", {"ab", "cd"}, false}},
        {Language::Python, "x = f\"{y}\"\n", "y", Expected{"{y}", {}, false}},
        {Language::Python, "x = r\"a\\d\"\n", "a", Expected{"a\\d", {"a\\d"}, true}},
        {Language::Python, "x = '''abc'''\n", "abc", Expected{"abc", {"abc"}, false}},
        {Language::Python, "x = \"\"\"abc\"\"\"\n", "abc", Expected{"abc", {"abc"}, false}},
        {Language::Kotlin, "val s = \"\"\"abc\"\"\"\n", "abc", Expected{"abc", {"abc"}, true}},
        {Language::Java, "class A { String s = \"\"\"\n  abc\n  \"\"\"; }\n", "abc",
         Expected{"\n  abc\n  ", {"\n  abc\n  "}, true}},
        {Language::Rust, "fn f() { let s = r#\"a \"b\" c\"#; }\n", "a ",
         Expected{"a \"b\" c", {"a \"b\" c"}, true}},
        {Language::Go, "package m\nvar x = `a\\nb`\n", "a", Expected{"a\\nb", {"a\\nb"}, true}},
        {Language::Go, "package m\nvar x = \"a\\nb\"\n", "a", Expected{"a\\nb", {"a\\nb"}, false}},
        {Language::Bash, "echo 'a\\nb'\n", "a", Expected{"a\\nb", {"a\\nb"}, true}},
        {Language::Bash, "echo \"a\\nb\"\n", "a", Expected{"a\\nb", {"a\\nb"}, false}},
        {Language::Ruby, "x = 'abc'\n", "abc", Expected{"abc", {"abc"}, true}},
        {Language::Ruby, "x = \"a#{b}c\"\n", "a", Expected{"a#{b}c", {"a", "c"}, false}},
        {Language::Powershell, "$x = \"abc\"\n", "abc", Expected{"abc", {"abc"}, true}},
        {Language::Csharp, "var s = @\"a\\b\";\n", "a", Expected{"a\\b", {"a\\b"}, true}},
        {Language::Tsx, "const s = `a${b}c${d}`;\n", "a", Expected{"a${b}c${d}", {"a", "c"}, false}},
        // A wide-string prefix is not a string prefix; two quotes hold nothing.
        {Language::C, "const wchar_t *s = L\"abc\";\n", "abc", std::nullopt},
        {Language::Python, "x = \"\"\n", "\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const Parsed parsed(c.source, c.language);
        // Nodes are picked by kind and not with literal_path, which asks strings::literal itself
        // and would find no path for the rows that expect a refusal.
        const auto path = parsed.path_to([&](TSNode node) {
            const auto kind = syntax_tree::kind(node);
            return (kind.find("string") != std::string_view::npos || kind == "literal") &&
                   syntax_tree::text(node, parsed.text).find(c.marker) != std::string_view::npos;
        });
        ASSERT_FALSE(path.empty());
        const auto found = strings::literal(path.back(), parsed.text, name(c.language));
        // Fatal, because the checks below dereference both optionals and may do so only when both
        // hold a value.
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << syntax_tree::kind(path.back());
        if (!found) continue;
        EXPECT_EQ(parsed.slice(found->content), c.expected->content);
        std::vector<std::string> pieces;
        for (const auto& piece : found->pieces) pieces.push_back(parsed.slice(piece));
        EXPECT_EQ(pieces, c.expected->pieces);
        EXPECT_EQ(found->raw, c.expected->raw);
    }
}

TEST(StringLiteralContents, UnterminatedLiteralEndsAtTheNode) {
    // The JSON grammar keeps a string that the text never closes, with a
    // missing quote of no width.
    const Parsed parsed("\"abc", Language::Json);
    const auto path = parsed.literal_path("abc");
    ASSERT_FALSE(path.empty());
    const auto found = strings::literal(path.back(), parsed.text, "json");
    ASSERT_TRUE(found);
    // With no closing quote to stop at, the content runs to the end of the node: bytes 1 to 4 of
    // the four-byte text.
    EXPECT_EQ(found->content.end, ts_node_end_byte(path.back()));
    EXPECT_EQ(parsed.slice(found->content), "abc");
}

} // namespace
} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive
