/*
 * Checks the diagnostics for unknown values met by the timeline parser: how a value is made fit
 * for a log line, and how rarely a line is written. Counts rise on each call in the loop, while
 * the log output is captured and compared as a whole, so a surplus line fails as surely as a
 * missing one.
 */
#include "agents/codex/rows/parser_diagnostics.hpp"

#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <string>

namespace tovalo::agents::codex::rows::parser_diagnostics {
namespace {

// The length limit of 64 is inclusive. Letters, digits, "-" and "_" pass; one other byte turns the
// whole text into "<invalid>" instead of being stripped.
TEST(ParserDiagnostics, DiscriminatorIsAShortPlainWordOrInvalid) {
    const std::pair<std::string, std::string> cases[] = {
        {"mcpToolCall", "mcpToolCall"},
        {"a-b_C9", "a-b_C9"},
        {std::string(64, 'x'), std::string(64, 'x')},
        {std::string(65, 'x'), "<invalid>"},
        {"", "<invalid>"},
        {"has space", "<invalid>"},
        {" ", "<invalid>"},
        {"dot.ted", "<invalid>"},
        {"caf\xc3\xa9", "<invalid>"},
        {"line\nbreak", "<invalid>"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parser_diagnostic_discriminator(text), expected) << text;
    }
}

// The counter is shared by the whole process, so the expectation is taken from
// the count before each call: a line exactly when the new count is a power of
// two (the seventh logs nothing, the eighth logs 8).
TEST(ParserDiagnostics, LogsOnlyAtPowersOfTwo) {
    // Ties a counter to the function that raises it and to its name in the log; the three must
    // belong together.
    struct Diagnostic {
        ParserDiagnostic which;
        void (*count)(std::string_view);
        std::string_view category;
    };
    const Diagnostic diagnostics[] = {
        {ParserDiagnostic::UnknownLiveItemType, unknown_live_item_type, "unknown_live_item_type"},
        {ParserDiagnostic::UnknownAgentMessageDelivery, unknown_agent_message_delivery,
         "unknown_agent_message_delivery"},
    };
    for (const auto& diagnostic : diagnostics) {
        std::string expected;
        platform::log::capture_start();
        for (int i = 0; i < 20; ++i) {
            const std::uint64_t count = parser_diagnostic_count(diagnostic.which) + 1;
            // Alternating a good and an overlong value covers both forms of the discriminator.
            // Starting from a count of zero, lines appear at 1, 2, 4, 8 and 16, the first with
            // newType and the rest with <invalid>.
            const std::string text = i % 2 == 0 ? "newType" : std::string(65, 'a');
            diagnostic.count(text);
            EXPECT_EQ(parser_diagnostic_count(diagnostic.which), count);
            if (std::has_single_bit(count)) {
                expected += fmt::format(
                    "WARN app::agents::codex::rows::parser_diagnostics: Timeline parser diagnostic: category={}, "
                    "count={}, discriminator={}\n",
                    diagnostic.category, count, i % 2 == 0 ? "newType" : "<invalid>");
            }
        }
        EXPECT_EQ(platform::log::capture_take(), expected) << diagnostic.category;
    }
}

} // namespace
} // namespace tovalo::agents::codex::rows::parser_diagnostics
