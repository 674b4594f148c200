// A range of command output that the Codex app-server holds, read with
// "thread/commandOutput/read": the answer is checked against the item that was
// asked for before it reaches the interface.
#pragma once

#include "chat/contracts/command_output.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace tovalo::agents::codex::timeline_loading::command_output_range {

// The answer's range with the requested item as its protocol source. Refused
// when the answer is for another thread, turn, item or update ordinal, or a
// member lacks its type; "dataBase64" is passed on as sent.
Result<chat::contracts::CommandOutputRangeResult> protocol_command_output_range_result(
    nlohmann::json answer, const std::string& thread_id, const std::string& turn_id, const std::string& item_id,
    std::uint64_t expected_updated_at_ordinal);

// "availableBytes" as a non-negative integer.
Result<std::uint64_t> required_output_u64(const nlohmann::json& answer);

} // namespace tovalo::agents::codex::timeline_loading::command_output_range
