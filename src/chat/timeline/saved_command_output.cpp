/*
 * Cuts one window out of a command's complete output and labels it with its source and position. A
 * reader passes next_offset back as the next offset until it equals available_bytes.
 */
#include "chat/timeline/saved_command_output.hpp"

#include "platform/encoding/base64.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace tovalo::chat::timeline::saved_command_output {

Result<contracts::CommandOutputRangeResult> saved_command_output_range(std::string_view output, std::string_view thread_id,
                                                                       std::string_view turn_id, std::string_view item_id,
                                                                       std::uint64_t updated_at_ordinal,
                                                                       std::uint64_t offset, std::uint64_t max_bytes) {
    const std::uint64_t length = output.size();
    // An offset equal to the length is valid and gives an empty window.
    if (offset > length) return Err(AppError::invalid_argument(std::string(kProtocolOutputRangeInvalid)));
    // Saturates instead of wrapping: offset 10 with the largest max_bytes would wrap to 9, but
    // here ends at the output's length.
    const std::uint64_t end =
        std::min(max_bytes > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                               : offset + max_bytes,
                 length);
    contracts::CommandOutputRangeResult result;
    result.source = {contracts::ProtocolOutputSource{std::string(thread_id), std::string(turn_id), std::string(item_id),
                                                     updated_at_ordinal}};
    result.offset = offset;
    result.next_offset = end;
    result.available_bytes = length;
    // Set for every window, even one that stops early, so it does not mean that the last piece was
    // reached.
    result.complete = true;
    // A window may split a UTF-8 character; base64 carries the bytes unchanged.
    result.data_base64 = platform::encoding::base64_encode(output.substr(offset, end - offset));
    return result;
}

} // namespace tovalo::chat::timeline::saved_command_output
