// Embedded code range records: languages and their hints, file extensions,
// the UTF-16 table, and turning byte spans into ranges.
#include "chat/presentation/syntax/shell/embedded_ranges/code_range.hpp"
#include "chat/presentation/syntax/shell/embedded_ranges/lexing/shell_lexemes.hpp"
#include "chat/presentation/syntax/shell/language_hint.hpp"
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell {
namespace {

using embedded_ranges::ByteSpan;
using embedded_ranges::ShellEmbeddedCodeRange;
using embedded_ranges::recursive::from_hint;
using embedded_ranges::recursive::ShellEmbeddedCodeLanguage;
using platform::json::Json;
using Language = ShellEmbeddedCodeLanguage;

// Follows embedded code ranges from raw text to what a client reads. A byte span becomes a range
// in two steps: utf16_offsets_by_byte builds a table for the text, then ranges_from_spans looks up
// both ends of each language-tagged span in it. The table and the spans must therefore belong to
// the same text. The other tests pin the inputs and outputs around that path: reading and writing
// language names, choosing a language from a hint or a file extension, and shifting or sorting
// finished ranges.
TEST(ShellEmbeddedCodeLanguage, FortyOneNamesInOrder) {
    std::string joined;
    // The cast relies on the values 0 to 40 being the languages in the order of the joined string
    // below. A language added or moved changes this bound, the string, or both.
    for (std::size_t i = 0; i < 41; ++i) {
        const auto language = static_cast<Language>(i);
        joined += std::string(embedded_ranges::recursive::name(language)) + " ";
        EXPECT_EQ(embedded_ranges::recursive::read_shell_embedded_code_language(Json(embedded_ranges::recursive::name(language))),
                  language);
        EXPECT_EQ(to_json_value(language), Json(embedded_ranges::recursive::name(language)));
    }
    EXPECT_EQ(joined, "awk css html json markdown typescript yaml javascript jq perl php python ruby tsx rust swift kotlin go "
                      "java c cpp csharp sql toml lua scss svelte astro json5 r julia latex haskell elixir bash diff regex "
                      "tailwind powershell graphql vue ");
    EXPECT_EQ(embedded_ranges::recursive::to_json_text(Language::Json5), R"("json5")");
}

// Reading a stored name is stricter than from_hint: "sh" and "py" are refused here, though the
// hint test below accepts both. The message is searched for the first and the last name, so a
// refusal has to tell the reader which names are possible.
TEST(ShellEmbeddedCodeLanguage, ReadingRefusesAnythingButAnExactName) {
    for (const char* refused : {"Python", "sh", "py", ""}) {
        const auto result = embedded_ranges::recursive::read_shell_embedded_code_language(Json(refused));
        ASSERT_FALSE(result) << refused;
        const std::string message = result.error().to_string();
        EXPECT_NE(message.find("`awk`"), std::string::npos) << message;
        EXPECT_NE(message.find("`vue`"), std::string::npos) << message;
    }
    EXPECT_FALSE(embedded_ranges::recursive::read_shell_embedded_code_language(Json(3)));
    // A language name as an object key does not count as a name, even with a null value.
    EXPECT_FALSE(embedded_ranges::recursive::read_shell_embedded_code_language(Json::parse(R"({"python":null})")));
}

TEST(ShellEmbeddedCodeLanguage, FromHint) {
    struct Case {
        const char* hint;
        std::optional<Language> language;
    };
    // Aliases are matched exactly, with no trimming and no change of case: "py" gives Python,
    // while "PY", " py" and "bash " give nothing. Callers have to normalise a hint themselves if
    // they want those to match.
    const Case cases[] = {
        {"shell", Language::Bash},     {"sh", Language::Bash},        {"zsh", Language::Bash},     {"js", Language::Javascript},
        {"jsx", Language::Javascript}, {"ts", Language::Typescript},  {"py", Language::Python},    {"rs", Language::Rust},
        {"kt", Language::Kotlin},      {"md", Language::Markdown},    {"yml", Language::Yaml},     {"ps1", Language::Powershell},
        {"gql", Language::Graphql},    {"python", Language::Python},  {"tailwind", Language::Tailwind},
        {"Python", std::nullopt},      {"PY", std::nullopt},          {" py", std::nullopt},       {"", std::nullopt},
        {"bash ", std::nullopt},       {"tsx", Language::Tsx},
    };
    for (const auto& c : cases) EXPECT_EQ(from_hint(c.hint), c.language) << c.hint;
}

TEST(SourceLanguageHint, ByExtension) {
    struct Case {
        const char* path;
        std::optional<std::string_view> hint;
    };
    // Unlike from_hint, this lookup trims the path and ignores case. Only the end of the last path
    // component counts: "dir.d/file.json5" gives json5, "dir.py/" gives nothing, and
    // "archive.tar.gz" is judged by "gz" alone. A leading dot starts no extension, so ".bashrc"
    // has none, but "src/.env.sh" still ends in one.
    const Case cases[] = {
        {"X.PY", "python"},           {"src/main.rs", "rust"},     {"  notes.md ", "markdown"}, {"a.h", "c"},
        {"a.HPP", "cpp"},             {"style.sass", "scss"},      {"x.ipynb", "json"},         {"page.xml", "html"},
        {"index.mjs", "javascript"},  {"a.cts", "typescript"},     {"a.tsx", "tsx"},            {"run.zsh", "bash"},
        {"fix.patch", "diff"},        {"a.p6", "perl"},            {"a.psm1", "powershell"},    {"a.R", "r"},
        {"dir.d/file.json5", "json5"}, {".bashrc", std::nullopt},  {"archive.tar.gz", std::nullopt},
        {"Makefile", std::nullopt},   {"trailing.", std::nullopt}, {"", std::nullopt},          {"dir.py/", std::nullopt},
        {"src/.env.sh", "bash"},
    };
    for (const auto& c : cases) EXPECT_EQ(language_hint::source_language_hint(c.path), c.hint) << c.path;
}

TEST(Utf16OffsetsByByte, OneEntryPerByteAndTheLength) {
    struct Case {
        std::string text;
        std::vector<std::size_t> table;
    };
    // The first byte of a character holds its UTF-16 offset, continuation bytes hold 0, and one
    // extra entry holds the total length. In the first case "a" is at 0, the two-byte character at
    // 1 and the four-byte one at 2. That last one takes two units, so the length is 4.
    const Case cases[] = {
        {"a\xC3\xA9\xF0\x9F\x98\x80", {0, 1, 0, 2, 0, 0, 0, 4}},
        {"", {0}},
        {"ab", {0, 1, 2}},
        // A maximal invalid subpart is one replacement character, one unit.
        {"\xE2\x82" "A", {0, 0, 1, 2}},
        {"\xFF\xFE", {0, 1, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(embedded_ranges::lexing::utf16_offsets_by_byte(c.text), c.table) << c.text;
}

TEST(CodeRanges, FromByteSpansThroughTheTable) {
    const std::string text = "\xF0\x9F\x98\x80 python3 -c 'x=1'";
    const auto table = embedded_ranges::lexing::utf16_offsets_by_byte(text);
    // The emoji takes four bytes but two UTF-16 units, so later offsets drop by two: bytes 17 to
    // 20, the text x=1, become 15 to 18. The spans are deliberately out of order, since the ranges
    // must come back in the order given, not sorted.
    const std::vector<ByteSpan> spans{{17, 20}, {0, 4}};
    const auto ranges = embedded_ranges::ranges_from_spans(text, table, embedded_ranges::with_language(spans, Language::Python));
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], (ShellEmbeddedCodeRange{15, 18, Language::Python, {}, std::nullopt}));
    EXPECT_EQ(ranges[1].start_utf16, 0u);
    EXPECT_EQ(ranges[1].end_utf16, 2u);
    // Comparing text rather than parsed values also fixes the key order, and shows that an absent
    // decoded value is written as null instead of being left out.
    const std::string json = to_json_text(ranges[0]);
    EXPECT_EQ(json, R"({"startUtf16":15,"endUtf16":18,"language":"python","children":[],"decoded":null})");
    EXPECT_EQ(to_json_value(ranges[0]), Json::parse(json));
}

TEST(CodeRanges, OverInvalidUtf8MatchTheWrittenText) {
    // The literal is split because a hex escape takes every hex digit that follows, and "A" is
    // one. The two stray bytes count as one unit, so x at byte 8 lands at offset 7.
    const std::string text = "\xE2\x82" "A -c 'x'";
    const auto table = embedded_ranges::lexing::utf16_offsets_by_byte(text);
    const std::vector<embedded_ranges::LanguageSpan> spans{{ByteSpan{8, 9}, Language::Python}};
    const auto ranges = embedded_ranges::ranges_from_spans(text, table, spans);
    // The client receives U+FFFD then "A -c 'x'": the x sits at UTF-16 offset 7.
    const std::string written = platform::json::dump(Json(text));
    EXPECT_EQ(written, "\"\xEF\xBF\xBD" "A -c 'x'\"");
    EXPECT_EQ(ranges.at(0).start_utf16, 7u);
    EXPECT_EQ(ranges.at(0).end_utf16, 8u);
}

TEST(CodeRangesDeathTest, ASpanInsideACharacterStopsTheProgram) {
    const std::string text = "\xC3\xA9x";
    const auto table = embedded_ranges::lexing::utf16_offsets_by_byte(text);
    // Byte 1 is the second byte of the two-byte character, so the span starts where no UTF-16
    // offset exists. Such a span ends the process rather than giving a wrong range.
    const std::vector<embedded_ranges::LanguageSpan> spans{{ByteSpan{1, 3}, Language::Python}};
    EXPECT_DEATH(embedded_ranges::ranges_from_spans(text, table, spans), "scanner ranges end at UTF-8 scalar boundaries");
}

TEST(CodeRanges, ShiftMovesTopLevelOffsetsOnly) {
    // The child's offsets must stay 1 to 2 while its parent moves from 0 to 5 to 10 to 15. Code
    // that shifts children as well would break this.
    ShellEmbeddedCodeRange child{1, 2, Language::Sql, {}, std::nullopt};
    std::vector<ShellEmbeddedCodeRange> ranges{{0, 5, Language::Python, {child}, std::nullopt}, {7, 9, Language::Bash, {}, std::nullopt}};
    embedded_ranges::shift_ranges(ranges, 10);
    EXPECT_EQ(ranges[0].start_utf16, 10u);
    EXPECT_EQ(ranges[0].end_utf16, 15u);
    EXPECT_EQ(ranges[0].children.at(0), child);
    EXPECT_EQ(ranges[1].start_utf16, 17u);
    embedded_ranges::sort_ranges(ranges);
    std::vector<ShellEmbeddedCodeRange> unsorted{{9, 10, Language::Bash, {}, std::nullopt}, {2, 3, Language::Awk, {}, std::nullopt}};
    embedded_ranges::sort_ranges(unsorted);
    EXPECT_EQ(unsorted[0].start_utf16, 2u);
}

} // namespace
} // namespace tovalo::chat::presentation::syntax::shell
