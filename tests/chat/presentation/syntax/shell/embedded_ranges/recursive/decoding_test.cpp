// Escapes resolved in literal text, and the offset map back to the source.
#include "chat/presentation/syntax/shell/embedded_ranges/recursive/decoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive {
namespace {

TEST(DecodeLiteral, TextAndSourceBreaks) {
    struct Case {
        std::string content;
        bool raw;
        std::optional<DecodedEmbeddedCode> expected;
    };
    const Case cases[] = {
        // Three characters, a newline escape, one more: five units, 4 -> 5.
        {"abc\\nd", false, DecodedEmbeddedCode{"abc\nd", {4, 5}}},
        {"\\x41b", false, DecodedEmbeddedCode{"Ab", {1, 4}}},
        {"\\\"q\\\"", false, DecodedEmbeddedCode{"\"q\"", {1, 2, 3, 5}}},
        {"\\t\\u00e9", false, DecodedEmbeddedCode{"\t\u00e9", {1, 2, 2, 8}}},
        // A surrogate pair in two escapes is one character of two units.
        {"\\uD83D\\uDE00", false, DecodedEmbeddedCode{"\U0001F600", {2, 12}}},
        {"\\u{1F600}", false, DecodedEmbeddedCode{"\U0001F600", {2, 9}}},
        {"\\U0001F600", false, DecodedEmbeddedCode{"\U0001F600", {2, 10}}},
        // A lone high surrogate stays as written; what follows still decodes.
        {"\\uD83Dx\\n", false, DecodedEmbeddedCode{"\\uD83Dx\n", {8, 9}}},
        {"\\uDE00\\n", false, DecodedEmbeddedCode{"\\uDE00\n", {7, 8}}},
        // The last entry is the source's end, past a final line continuation.
        {"ab\\\n", false, DecodedEmbeddedCode{"ab", {2, 4}}},
        // A final backslash stays.
        {"\\nab\\", false, DecodedEmbeddedCode{"\nab\\", {1, 2}}},
        // A character beyond the basic plane copied as it is.
        {"\U0001F600\\n", false, DecodedEmbeddedCode{"\U0001F600\n", {3, 4}}},
        {"\\u{1234567}", false, std::nullopt},
        {"\\u{}", false, std::nullopt},
        {"\\u12", false, std::nullopt},
        {"\\q", false, std::nullopt},
        {"\\\n", false, std::nullopt},
        {"\\\r", false, std::nullopt},
        {"plain", false, std::nullopt},
        {"a\\nb", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(decoding::decode_literal(c.content, c.raw), c.expected);
    }
}

} // namespace
} // namespace tovalo::chat::presentation::syntax::shell::embedded_ranges::recursive
