// One window of a command's output held by the agent protocol, as the
// interface reads it in pieces.
#pragma once

#include "chat/contracts/command_output.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <string_view>

namespace tovalo::chat::timeline::saved_command_output {

inline constexpr std::string_view kProtocolOutputRangeInvalid = "Protocol command output range is invalid";

// The bytes from `offset`, at most `max_bytes` of them, in padded standard
// base64; the whole output counts as complete. An offset past the end fails
// with kProtocolOutputRangeInvalid.
Result<contracts::CommandOutputRangeResult> saved_command_output_range(std::string_view output, std::string_view thread_id,
                                                                       std::string_view turn_id, std::string_view item_id,
                                                                       std::uint64_t updated_at_ordinal,
                                                                       std::uint64_t offset, std::uint64_t max_bytes);

} // namespace tovalo::chat::timeline::saved_command_output
