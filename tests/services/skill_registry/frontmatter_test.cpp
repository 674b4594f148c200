/*
 * Feeds small texts to the front matter parser and compares the result with an exact expectation.
 * A table covers whole documents, from fences and keys to scalars, blocks and the metadata map,
 * with accepted inputs next to near misses that must be refused. A second test checks that a byte
 * order mark and CRLF line ends make no difference, and the last one calls the scalar parser
 * alone. Small helpers build the documents and the expected values, so that a row shows little
 * more than the text that matters.
 */
#include "services/skill_registry/frontmatter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::services::skill_registry::frontmatter {
namespace {

// One row of the table. An empty `expected` means the whole document is refused, which differs
// from a SkillFrontmatter with neither field set: that is a valid document without name and
// description, such as one with just "metadata: {}".
struct Case {
    const char* what;
    std::string content;
    std::optional<SkillFrontmatter> expected;
};

// The body must bring its own final line feed, or the closing fence would end up on the last body
// line and no longer be a fence.
std::string block(std::string_view body) { return "---\n" + std::string(body) + "---\n"; }

std::optional<SkillFrontmatter> both(std::string name, std::string description) {
    return SkillFrontmatter{std::move(name), std::move(description)};
}
// The description is absent here, not empty. The distinction counts for rows such as "name: ''",
// where the name is present as an empty string.
std::optional<SkillFrontmatter> name_only(std::string name) { return SkillFrontmatter{std::move(name), std::nullopt}; }
std::optional<SkillFrontmatter> description_only(std::string description) {
    return SkillFrontmatter{std::nullopt, std::move(description)};
}
const std::optional<SkillFrontmatter> kInvalid = std::nullopt;

// Repeats a piece, not a character, so it can build multi-byte text. 500 times the two-byte
// "\xC3\xA9" is 1000 bytes and is still accepted, which shows that the limit of 500 counts
// characters.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

TEST(ParseFrontmatter, AcceptsExactlyTheSubset) {
    // Block rows are easiest to read in pairs. From the lines "one", blank, "two", the folded form
    // gives "one two", while the literal form keeps the blank line and gives "one\n\ntwo". A
    // literal block drops the full indentation of its lines, so "  a" and "      b" become "a\nb".
    // Keys outside name and description leave nothing in the result, yet a bad value in one of
    // them refuses the document, as with a compatibility of 501 characters or a repeated metadata
    // key.
    const std::vector<Case> cases = {
        // Fences, lines and line ends.
        {"plain", block("name: a\ndescription: d\n"), both("a", "d")},
        {"byte order mark and CRLF", "\xEF\xBB\xBF---\r\nname: a\r\ndescription: d\r\n---\r\nbody\r\n", both("a", "d")},
        {"fences with spaces around", "  ---  \nname: a\n --- \n", name_only("a")},
        {"no line feed after the closing fence", "---\nname: a\n---", name_only("a")},
        {"opening fence with text", "--- x\nname: a\n---\n", kInvalid},
        {"no front matter", "name: a\n", kInvalid},
        {"empty text", "", kInvalid},
        {"one fence only", "---\n", kInvalid},
        {"no closing fence", "---\nname: a\n", kInvalid},
        {"empty body", "---\n---\n", kInvalid},
        {"only blank and comment lines", block("\n# note\n   \n  # indented note\n"), kInvalid},
        {"a lone CR is text", "---\nname: a\rb\n---\n", name_only("a\rb")},
        {"a CR before the fence's LF only", "---\r\nname: a\r\r\n---\n", name_only("a")},
        {"comments and blank lines between keys", block("# c\nname: a\n  # c2\n   \n\ndescription: d\n"),
         both("a", "d")},
        {"metadata {} alone is a valid empty result", block("metadata: {}\n"), SkillFrontmatter{}},
        // Keys.
        {"name twice", block("name: a\nname: a\n"), kInvalid},
        {"unknown key", block("name: a\nversion: 1\n"), kInvalid},
        {"keys are case-sensitive", block("Name: a\n"), kInvalid},
        {"empty key", block(": a\n"), kInvalid},
        {"no colon", block("name a\n"), kInvalid},
        {"a flow sequence line", block("[a]\n"), kInvalid},
        {"a flow map line", block("{a: b}\n"), kInvalid},
        {"space before the colon", block("name : a\n"), name_only("a")},
        {"indented key line", block(" name: a\n"), kInvalid},
        {"unclaimed indented line", block("name: a\n  more\n"), kInvalid},
        {"other keys are checked and dropped",
         block("name: a\nlicense: MIT\nallowed-tools: Read Grep\ncompatibility: any\n"), name_only("a")},
        // Scalars.
        {"empty value", block("name:\n"), kInvalid},
        {"empty single-quoted", block("name: ''\n"), name_only("")},
        {"empty double-quoted", block("name: \"\"\n"), name_only("")},
        {"doubled single quote", block("description: 'it''s'\n"), description_only("it's")},
        {"undoubled inner quote stays", block("description: 'a'b'\n"), description_only("a'b")},
        {"lone single quote", block("description: '\n"), kInvalid},
        {"unclosed single quote", block("description: 'abc\n"), kInvalid},
        {"JSON string with escapes",
         block("description: \"q\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"\n"),
         description_only("q\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80")},
        {"text after the closing double quote", block("description: \"a\" b\n"), kInvalid},
        {"lone surrogate", block("description: \"\\ud800\"\n"), kInvalid},
        {"unknown escape", block("description: \"\\x41\"\n"), kInvalid},
        {"raw tab inside a JSON string", block("description: \"a\tb\"\n"), kInvalid},
        {"flow sequence value", block("description: [a, b]\n"), kInvalid},
        {"flow map value", block("description: {a: b}\n"), kInvalid},
        {"colon inside a plain value", block("description: a: b\n"), description_only("a: b")},
        {"no comment stripping", block("description: a # b\n"), description_only("a # b")},
        {"plain value trimmed", block("description: \t a b \t\n"), description_only("a b")},
        {"indentation indicator is plain text", block("description: |2\n"), description_only("|2")},
        // Block values.
        {"folded", block("description: >\n  one\n\n  two\n"), description_only("one two")},
        {"literal", block("description: |\n  one\n\n  two\n"), description_only("one\n\ntwo")},
        {"literal loses relative indentation", block("description: |\n  a\n      b\n"), description_only("a\nb")},
        {"folded keeps trailing space", block("description: >\n  one \n"), description_only("one ")},
        {"literal is trimmed", block("description: |+\n  one  \n   \n"), description_only("one")},
        {"chomping signs change nothing", block("name: >-\n  a\ndescription: |-\n  d\n"), both("a", "d")},
        {"block ends at a first-column line", block("description: |\n  x\nname: a\n"), both("a", "x")},
        {"bar then a first-column line", block("description: |\nname: a\n"), kInvalid},
        {"block indicator on the last body line", block("name: a\ndescription: >\n"), kInvalid},
        {"indented # belongs to the block", block("description: |\n  # kept\n# comment\nname: a\n"),
         both("a", "# kept")},
        {"Unicode white space indents a block", block("description: >\n\xE3\x80\x80one\n"), description_only("one")},
        // The metadata map.
        {"metadata map", block("name: a\nmetadata:\n  a: 1\n  b: x\ndescription: d\n"), both("a", "d")},
        {"metadata with comments and blank lines", block("metadata:\n  # c\n\n  a: 'q'\n  b.c-d_E: \"x\"\n"),
         SkillFrontmatter{}},
        {"metadata indentation differs", block("metadata:\n  a: 1\n    b: x\n"), kInvalid},
        {"metadata indented with a tab", block("metadata:\n\ta: 1\n"), kInvalid},
        {"metadata indentation holds a tab", block("metadata:\n \ta: 1\n \tb: 2\n"), kInvalid},
        {"space in a metadata key", block("metadata:\n  a : 1\n"), kInvalid},
        {"empty metadata value", block("metadata:\n  a:\n"), kInvalid},
        {"nested metadata", block("metadata:\n  a:\n    b: 1\n"), kInvalid},
        {"flow metadata value", block("metadata:\n  a: [1]\n"), kInvalid},
        {"repeated metadata key", block("metadata:\n  a: 1\n  a: 2\n"), kInvalid},
        {"malformed quote inside metadata", block("metadata:\n  a: 'x\n"), kInvalid},
        {"metadata key with other characters", block("metadata:\n  a/b: 1\n"), kInvalid},
        {"metadata as the last body line", block("name: a\nmetadata:\n"), kInvalid},
        {"metadata with an inline value", block("metadata: x\n"), kInvalid},
        {"metadata twice", block("metadata: {}\nmetadata: {}\n"), kInvalid},
        // Values of the dropped keys.
        {"compatibility of 500 characters", block("compatibility: " + repeat("\xC3\xA9", 500) + "\n"),
         SkillFrontmatter{}},
        {"compatibility of 501 characters", block("compatibility: " + repeat("x", 501) + "\n"), kInvalid},
        {"compatibility counted trimmed", block("compatibility: '  " + repeat("x", 500) + "  '\n"),
         SkillFrontmatter{}},
        {"license of only spaces", block("license: '   '\n"), kInvalid},
        {"allowed-tools empty", block("allowed-tools: \"\"\n"), kInvalid},
        {"compatibility as a block", block("compatibility: |\n  linux\n"), SkillFrontmatter{}},
    };
    // EXPECT_EQ does not stop the loop, so one run reports all failing rows, each with its `what`
    // text.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_frontmatter(c.content), c.expected) << c.what;
    }
}

TEST(ParseFrontmatter, ByteOrderMarkAndCrlfChangeNothing) {
    // Includes a folded block with a blank line and a metadata map, the places where a stray CR
    // could change a value or hide an empty line.
    const std::string lf = block("name: a\ndescription: >\n  one\n\n  two\nmetadata:\n  k: v\n");
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Pins the actual values first. Comparing just the two results would also pass if both texts
    // were refused.
    EXPECT_EQ(parse_frontmatter(lf), both("a", "one two"));
    EXPECT_EQ(parse_frontmatter("\xEF\xBB\xBF" + crlf), parse_frontmatter(lf));
}

TEST(ParseScalar, Forms) {
    // Empty input is a valid empty scalar at this level, so the refusal of "name:" in the table is
    // not a rule of parse_scalar.
    EXPECT_EQ(parse_scalar(""), "");
    // Between the outer quotes stand four quotes, two doubled pairs, which become two.
    EXPECT_EQ(parse_scalar("'a''''b'"), "a''b");
    // Removing the outer quotes leaves a single one, which has no partner and stays as it is.
    EXPECT_EQ(parse_scalar("'''"), "'");
    EXPECT_EQ(parse_scalar("\"a\\u0041\""), "aA");
    // Quotes have a meaning only at the start of the value; further in they are ordinary text.
    EXPECT_EQ(parse_scalar("plain 'text' \"here\""), "plain 'text' \"here\"");
    // A single character cannot serve as both opening and closing quote, so this is refused while
    // "'''" is not.
    EXPECT_EQ(parse_scalar("'"), std::nullopt);
    EXPECT_EQ(parse_scalar("\""), std::nullopt);
    // Doubling is an escape for single quotes only. Here the string ends at the second quote, and
    // the text after it makes the value invalid.
    EXPECT_EQ(parse_scalar("\"a\"\"b\""), std::nullopt);
}

} // namespace
} // namespace tovalo::services::skill_registry::frontmatter
