// The request and the result (or error, or decline) of a finished tool call
// as one text.
#pragma once

#include "chat/contracts/timeline_tool.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::timeline::tools::exchange {

enum class ToolExchangeOutcome : std::uint8_t { Failed, Declined, Neither };

// "Request", "Result" and "Error" sections (a heading, its underline and the
// text) joined by blank lines; fixed texts for a result the agent did not save
// and for a failed or declined call without text. None when there is nothing.
std::optional<std::string> tool_exchange_text(const contracts::ChatToolExchange& exchange,
                                              ToolExchangeOutcome outcome);

// The trimmed request, then the trimmed result under "Result" or "Error".
std::string request_and_result_text(std::string_view request, std::string_view result, bool is_error);

} // namespace tovalo::chat::presentation::timeline::tools::exchange
