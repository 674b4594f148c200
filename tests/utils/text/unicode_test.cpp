/*
 * Checks white-space tests, trimming, and the decoding, encoding and repair of UTF-8. Trimming
 * removes whole characters, so multi-byte blanks go completely and invalid bytes end it. Repair
 * puts U+FFFD in place of invalid parts, and a text in the table counts as valid exactly when
 * repair leaves it unchanged.
 */
#include "utils/text/unicode.hpp"

#include <gtest/gtest.h>

namespace tovalo::utils::text {
namespace {

TEST(UnicodeWhitespace, MatchesTheWhiteSpaceProperty) {
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028,
                       0x2029, 0x202F, 0x205F, 0x3000}) {
        EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
    }
    // Zero-width characters such as U+200B and U+FEFF show nothing on screen but lack the
    // White_Space property, so trimming keeps them.
    for (char32_t c : {0x00, 0x08, 0x1C, 0x41, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF}) {
        EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(UnicodeTrim, TrimsMultiByteWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim(" \t\xC2\xA0gpt-5\xE3\x80\x80\n"), "gpt-5");
    EXPECT_EQ(trim("\xE2\x80\xAF" "a b" "\xE2\x80\xA8"), "a b");
    EXPECT_EQ(trim_start("  x  "), "x  ");
    EXPECT_EQ(trim_end("  x  "), "  x");
    EXPECT_EQ(trim("\xC2\xA0\xC2\xA0"), "");
    EXPECT_EQ(trim(""), "");
    // Zero-width space is not white space; invalid bytes stop trimming.
    EXPECT_EQ(trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");
    EXPECT_EQ(trim(" \xFF "), "\xFF");
    // U+00A0 is encoded as C2 A0, so the byte A0 by itself is no blank and must stay.
    EXPECT_EQ(trim(" \xA0"), "\xA0");  // a lone continuation byte
    EXPECT_TRUE(is_blank(" \xE2\x80\x80 "));
    EXPECT_FALSE(is_blank(" a "));
}

TEST(Utf8Lossy, ReplacesMaximalInvalidSubpartsLikeRust) {
    struct Case {
        std::string_view input;
        std::string_view output;
    };
    // One replacement covers the longest start of a sequence that could still have become valid.
    // F0 90 80 lacks just its last byte and gives one. ED cannot be followed by A0, so ED A0 80
    // fails at each byte and gives three.
    const Case cases[] = {
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xF0\x90\x80", "\xEF\xBF\xBD"},                       // truncated 4-byte sequence: one replacement
        {"\xF0\x90\x80" "x", "\xEF\xBF\xBD" "x"},
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong lead is never valid
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xE2\x82", "\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_utf8_lossy(c.input), c.output);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.output);
    }
}

TEST(Utf8Decode, EncodesAndDecodesRoundTrip) {
    // The values cover encoded lengths of one to four bytes and end with the highest code point.
    for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
        std::string s;
        append_utf8(s, c);
        std::size_t length = 0;
        EXPECT_EQ(decode_utf8(s, 0, length), c);
        // The length is the number of bytes consumed, which for a single character is the whole
        // string.
        EXPECT_EQ(length, s.size());
    }
}

} // namespace
} // namespace tovalo::utils::text
