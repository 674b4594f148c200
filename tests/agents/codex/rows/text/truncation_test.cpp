/*
 * Pins how truncate_activity_details trims a detail text, turns a blank one into no value, and
 * keeps the last 12000 characters of a longer one with a marker placed after them.
 */
#include "agents/codex/rows/text/truncation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovalo::agents::codex::rows::text::truncation {
namespace {

std::string repeated(std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

// Two-byte characters, so that a count of bytes would cut in the wrong place.
TEST(TruncateActivityDetails, KeepsTheEndOfLongTextsCountedInCharacters) {
    // At two bytes a character this text is 24000 bytes but 12000 characters, so it must come back
    // whole; with X in front it is one character over and must lose just that X.
    const std::string full = repeated("é", 12000);
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"empty", "", std::nullopt},
        {"white space only", " \n\t\u00a0 ", std::nullopt},
        {"trimmed", "  done \n", "done"},
        {"12000 characters whole", full, full},
        {"white space around 12000 characters does not count", "  " + full + "\n", full},
        {"12001 characters lose the first", "X" + full, full + "\n\n... (truncated)"},
        {"the marker follows the kept tail", "ab" + repeated("c", 11999), "b" + repeated("c", 11999) + "\n\n... (truncated)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncate_activity_details(c.text), c.expected) << c.name;
    }
}

} // namespace
} // namespace tovalo::agents::codex::rows::text::truncation
