/*
 * Checks literal_shell_word, which removes the quoting from a single shell word and returns its
 * fixed value, or nothing when the value would depend on an expansion or the quoting cannot be
 * decoded.
 */
#include "services/skill_registry/verification/shell_delete_scan/input/syntax/words.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax {
namespace {

TEST(LiteralShellWord, GivesTheValueOfWordsWithoutExpansions) {
    struct Case {
        std::string_view word;
        std::optional<std::string> value;
    };
    // An empty string and nullopt differ: '' has a known, empty value. Single quotes make $x
    // literal, while inside double quotes it is still an expansion. A leading ~ or ! passes
    // through unchanged.
    const Case cases[] = {
        {R"("a"'b'\c)", "abc"},
        {R"($'a\x41')", "aA"},
        {R"($"a b")", "a b"},
        {"~/x", "~/x"},
        {"!x", "!x"},
        {"-rf", "-rf"},
        {"''", ""},
        {"a\\\nb", "ab"},
        {R"("a\"b")", "a\"b"},
        {"$HOME", std::nullopt},
        {"*.txt", std::nullopt},
        {"a?", std::nullopt},
        {"[ab]", std::nullopt},
        {"{a,b}", std::nullopt},
        {"`x`", std::nullopt},
        {R"("$x")", std::nullopt},
        {"'$x'", "$x"},
        {"'unclosed", std::nullopt},
        {"\"unclosed", std::nullopt},
        {"$'unclosed", std::nullopt},
        {R"($'\x')", std::nullopt},
        {"a\\", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(literal_shell_word(c.word), c.value) << c.word;
}

} // namespace
} // namespace tovalo::services::skill_registry::verification::shell_delete_scan::input::syntax
