// Counters of values the Codex item projection met but does not know: a live
// item type, an agent message delivery. Agents send such values on every item,
// so a warning is logged only when a count reaches a power of two, and the value
// itself only when it is a short plain word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::rows::parser_diagnostics {

inline constexpr std::string_view kLogTarget = "app::agents::codex::rows::parser_diagnostics";

enum class ParserDiagnostic : std::uint8_t { UnknownLiveItemType, UnknownAgentMessageDelivery };

// Counts one unknown value; logs at the counts 1, 2, 4, 8, ...
void unknown_live_item_type(std::string_view item_type);
void unknown_agent_message_delivery(std::string_view delivery);

// How many were counted in this process.
std::uint64_t parser_diagnostic_count(ParserDiagnostic diagnostic);

// The text as it is when it has 1 to 64 bytes, each an ASCII letter or digit,
// "-" or "_"; "<invalid>" otherwise.
std::string parser_diagnostic_discriminator(std::string_view text);

} // namespace tovalo::agents::codex::rows::parser_diagnostics
