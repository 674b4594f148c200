#include "services/skill_registry/verification/shell_delete_scan/expansion/quoted_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion {
namespace {

using namespace std::string_literals;

struct DecodeCase {
    std::string_view body;
    std::optional<std::string> decoded;
};

TEST(AnsiCBody, DecodesEscapesTheWayTheShellDoes) {
    const DecodeCase cases[] = {
        {R"(a\x41\101\u00e9)", "aAA\xC3\xA9"},
        {R"(\x41g)", "Ag"},  // at most two hexadecimal digits
        {R"(\x)", std::nullopt},
        {R"(\uD800)", std::nullopt},  // a surrogate is no scalar value
        {R"(\U110000)", std::nullopt},  // above U+10FFFF
        {R"(\U0010FFFF)", "\xF4\x8F\xBF\xBF"},
        {R"(\q)", R"(\q)"},
        {R"(\cA)", R"(\cA)"},
        {R"(a\)", std::nullopt},
        {R"(\0)", "\0"s},
        {R"(\1234)", "S4"},  // three octal digits, 0o123
        {R"(\777)", "\xC7\xBF"},  // 0o777 is a code point, not a byte
        {R"(\xff)", "\xC3\xBF"},  // so is 0xFF
        {R"(\a\b\e\E\f\n\r\t\v)", "\x07\x08\x1B\x1B\x0C\n\r\t\x0B"},
        {R"(\\\'\"\?)", R"(\'"?)"},
        {"a\\\nb", "ab"},
        {"\\\xC3\xA9", "\\\xC3\xA9"},  // an unknown escape of a multi-byte character stays whole
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_ansi_c_body(c.body), c.decoded) << c.body;
}

TEST(DoubleQuotedLiteral, DecodesOnlyBodiesWithoutExpansions) {
    const DecodeCase cases[] = {
        {R"(a\$b)", "a$b"},
        {R"(a$b)", std::nullopt},
        {R"(a\`b)", "a`b"},
        {R"(a`b)", std::nullopt},
        {R"(a\qb)", R"(a\qb)"},
        {"a\\\nb", "ab"},
        {R"(a\"b\\)", R"(a"b\)"},
        {R"(a\)", std::nullopt},
        {"'$'", std::nullopt},  // single quotes do not protect inside double quotes
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_double_quoted_literal(c.body), c.decoded) << c.body;
}

TEST(HexEscape, ReadsAtMostTheGivenDigitsAndRefusesNonScalars) {
    const auto escape = decode_hex_escape("x4142", 1, 2);
    ASSERT_TRUE(escape);
    EXPECT_EQ(escape->value, U'A');
    EXPECT_EQ(escape->end, 3u);
    EXPECT_FALSE(decode_hex_escape("xg", 1, 2));
    EXPECT_FALSE(decode_hex_escape("x", 1, 2));
    EXPECT_FALSE(decode_hex_escape("DFFF", 0, 4));
    EXPECT_EQ(decode_hex_escape("E000", 0, 4)->value, U'\uE000');
    EXPECT_FALSE(decode_hex_escape("FFFFFFFF", 0, 8));  // no wrap-around into range
}

} // namespace
} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::expansion
