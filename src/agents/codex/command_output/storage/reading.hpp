// The checks and the answer of a range read, in the order the read applies them.
#pragma once

#include "chat/contracts/command_output.hpp"
#include "db_utils/command_output_repository/records.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::command_output::storage::reading {

inline constexpr std::uint64_t kMaxCommandOutputReadBytes = 262144;

// Identity, then "generation must be greater than zero", then
// "maxBytes must be between 1 and 262144".
Result<void> validate_read_request(std::string_view app_session_id, std::string_view run_id,
                                   std::string_view command_id, std::uint64_t generation, std::uint64_t max_bytes);
AppError not_found_error(std::string_view run_id, std::string_view command_id);
// CONFLICT "Command output '{}/{}' belongs to another session" unless the
// record's owner is byte for byte the requester's base session id.
Result<void> ensure_read_owner(const db_utils::command_output_repository::CommandOutputRecord& record,
                               std::string_view requester_base_session_id);
Result<void> validate_read_position(const db_utils::command_output_repository::CommandOutputRecord& record,
                                    std::uint64_t generation, std::uint64_t offset);
Result<chat::contracts::CommandOutputRangeResult> build_range_result(
    const db_utils::command_output_repository::CommandOutputRecord& record, std::uint64_t offset,
    std::string_view bytes);

} // namespace tovalo::agents::codex::command_output::storage::reading
