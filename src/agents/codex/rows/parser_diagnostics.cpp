/*
 * Keeps one process-wide atomic counter per diagnostic kind and warns at ever wider intervals.
 * Both reporting functions go through count_parser_diagnostic, which raises the counter first and
 * filters the reported text only when the new count is to be logged.
 */
#include "agents/codex/rows/parser_diagnostics.hpp"

#include "platform/log/log.hpp"

#include <array>
#include <atomic>
#include <bit>

namespace tovalo::agents::codex::rows::parser_diagnostics {

namespace {

constexpr std::size_t kDiscriminatorMaxBytes = 64;

// Never reset: the powers of two are counted over the life of the process.
std::array<std::atomic<std::uint64_t>, 2> parser_diagnostic_counters{};

constexpr std::string_view category_name(ParserDiagnostic diagnostic) {
    switch (diagnostic) {
    case ParserDiagnostic::UnknownLiveItemType: return "unknown_live_item_type";
    case ParserDiagnostic::UnknownAgentMessageDelivery: return "unknown_agent_message_delivery";
    }
    return "unknown";
}

// The enum value is the index into the counter array, so a new enumerator needs a larger array as
// well as a name in category_name.
void count_parser_diagnostic(ParserDiagnostic diagnostic, std::string_view text) {
    // Each count is taken by exactly one caller, so each power of two is logged once.
    const std::uint64_t count = parser_diagnostic_counters[static_cast<std::size_t>(diagnostic)].fetch_add(1) + 1;
    // A power of two has exactly one bit set: 4 (binary 100) is logged, 5 (101) to 7 (111) are
    // not.
    if (!std::has_single_bit(count)) return;
    LOG_WARN(kLogTarget, "Timeline parser diagnostic: category={}, count={}, discriminator={}",
             category_name(diagnostic), count, parser_diagnostic_discriminator(text));
}

bool is_discriminator_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

} // namespace

void unknown_live_item_type(std::string_view item_type) {
    count_parser_diagnostic(ParserDiagnostic::UnknownLiveItemType, item_type);
}

void unknown_agent_message_delivery(std::string_view delivery) {
    count_parser_diagnostic(ParserDiagnostic::UnknownAgentMessageDelivery, delivery);
}

std::uint64_t parser_diagnostic_count(ParserDiagnostic diagnostic) {
    return parser_diagnostic_counters[static_cast<std::size_t>(diagnostic)].load();
}

// The placeholder cannot be confused with a real value, because "<" and ">" are not accepted
// bytes.
std::string parser_diagnostic_discriminator(std::string_view text) {
    if (text.empty() || text.size() > kDiscriminatorMaxBytes) return "<invalid>";
    // Spaces, line breaks and all bytes of non-ASCII characters fail this check, so an accepted
    // value stays one word on the log line.
    for (const char c : text) {
        if (!is_discriminator_byte(c)) return "<invalid>";
    }
    return std::string(text);
}

} // namespace tovalo::agents::codex::rows::parser_diagnostics
