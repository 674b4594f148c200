/*
 * Checks the decoding of one complete JavaScript string literal, quotes included, into UTF-8 text.
 * Malformed literals, and templates with a substitution, give no value instead of a partial one.
 * The fixed-width hex reader is also tested directly on a character stream, whose position carries
 * over from call to call.
 */
#include "agents/codex/rows/custom_tool_call/javascript_string.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::agents::codex::rows::custom_tool_call::javascript_string {
namespace {

using namespace std::string_literals;

TEST(DecodeJavascriptString, DecodesWhatJavascriptAcceptsAndNothingElse) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        // Quotes.
        {R"("a\nb")", "a\nb"},
        {R"('it\'s')", "it's"},
        {"`plain`", "plain"},
        {R"("")", ""},
        {R"(")", std::nullopt},
        {R"('open)", std::nullopt},
        {R"("a"b")", std::nullopt},
        {R"("mixed')", std::nullopt},
        {"plain", std::nullopt},
        {"", std::nullopt},
        // Escapes.
        {R"("\x41\u0042\u{43}")", "ABC"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uD83D")", std::nullopt},
        {R"("\uDE00")", std::nullopt},
        {R"("\uD83Dx")", std::nullopt},
        {R"("\uD83D\u0041")", std::nullopt},
        {R"("\u{1F600}")", "\xF0\x9F\x98\x80"},
        {R"("\u{0000041}")", std::nullopt},
        {R"("\u{10FFFF}")", "\xF4\x8F\xBF\xBF"},
        {R"("\u{110000}")", std::nullopt},
        {R"("\u{D800}")", std::nullopt},
        {R"("\u{}")", std::nullopt},
        {R"("\u{41")", std::nullopt},
        {R"("\u41")", std::nullopt},
        {R"("\x4")", std::nullopt},
        {R"("\xg1")", std::nullopt},
        {R"("\xe9")", "\xC3\xA9"},
        {R"("\0")", "\0"s},
        {R"("\0a")", "\0a"s},
        {R"("\01")", std::nullopt},
        {R"("\1")", std::nullopt},
        {R"("\9")", std::nullopt},
        {R"("\b\f\n\r\t\v")", "\b\f\n\r\t\v"},
        {R"("\q\$\\\"\'")", "q$\\\"'"},
        {R"("ends\")", std::nullopt},
        // Line breaks.
        {"\"line\\\ncontinued\"", "linecontinued"},
        {"\"line\\\r\ncontinued\"", "linecontinued"},
        {"\"line\\\rcontinued\"", "linecontinued"},
        {"\"line\\\u2028continued\"", "linecontinued"},
        {"\"raw\nfeed\"", std::nullopt},
        {"\"raw\rreturn\"", std::nullopt},
        {"'raw\u2029separator'", std::nullopt},
        {"`raw\nfeed`", "raw\nfeed"},
        {"`one\r\ntwo\rthree`", "one\ntwo\nthree"},
        {"`keeps\u2028it`", "keeps\u2028it"},
        // Templates.
        {"`cost: $5`", "cost: $5"},
        {"`ends with $`", "ends with $"},
        {"`${x}`", std::nullopt},
        {R"(`\${x}`)", "${x}"},
        {R"("${x}")", "${x}"},
        {"`caf\u00e9`", "caf\u00e9"},
    };
    for (const auto& [literal, expected] : cases) {
        EXPECT_EQ(decode_javascript_string(literal), expected) << literal;
    }
}

// Two digits are consumed per call, in either letter case, so the third call meets "zz" and fails.
// Three digits where four are asked for give no value, not a shorter number.
TEST(DecodeJavascriptString, ReadFixedHexTakesExactlyTheCount) {
    JavascriptCharStream stream("4aF0zz");
    EXPECT_EQ(read_fixed_hex(stream, 2), 0x4Au);
    EXPECT_EQ(read_fixed_hex(stream, 2), 0xF0u);
    EXPECT_EQ(read_fixed_hex(stream, 2), std::nullopt);

    JavascriptCharStream short_stream("abc");
    EXPECT_EQ(read_fixed_hex(short_stream, 4), std::nullopt);
}

} // namespace
} // namespace tovalo::agents::codex::rows::custom_tool_call::javascript_string
