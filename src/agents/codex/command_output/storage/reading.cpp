/*
 * Holds the pure steps of a range read: request checks that need no record, checks against the
 * record found, and the building of the answer. Nothing here reads a file or the database. The
 * position check must pass before the caller works out how many bytes remain, as that subtraction
 * relies on it.
 */
#include "agents/codex/command_output/storage/reading.hpp"

#include "agents/codex/command_output/store.hpp"
#include "platform/encoding/base64.hpp"

#include <fmt/format.h>

#include <limits>

namespace tovalo::agents::codex::command_output::storage::reading {

using db_utils::command_output_repository::CommandOutputRecord;

Result<void> validate_read_request(std::string_view app_session_id, std::string_view run_id,
                                   std::string_view command_id, std::uint64_t generation, std::uint64_t max_bytes) {
    TRY(validation::validate_identity(app_session_id, run_id, command_id));
    if (generation == 0) return Err(AppError::invalid_argument("generation must be greater than zero"));
    if (max_bytes == 0 || max_bytes > kMaxCommandOutputReadBytes) {
        return Err(AppError::invalid_argument(
            fmt::format("maxBytes must be between 1 and {}", kMaxCommandOutputReadBytes)));
    }
    return {};
}

AppError not_found_error(std::string_view run_id, std::string_view command_id) {
    return AppError::not_found_error(fmt::format("Command output '{}/{}' was not found", run_id, command_id));
}

Result<void> ensure_read_owner(const CommandOutputRecord& record, std::string_view requester_base_session_id) {
    if (record.app_session_id != requester_base_session_id) {
        return Err(AppError::conflict(fmt::format("Command output '{}/{}' belongs to another session", record.run_id,
                                                  record.command_id)));
    }
    return {};
}

// The generation is compared first, because an offset taken from another generation says nothing
// about this one. An offset equal to byte_length is allowed and leads to an empty answer, so a
// reader that has caught up can keep asking; with 1000 bytes, 1000 passes and 1001 fails.
Result<void> validate_read_position(const CommandOutputRecord& record, std::uint64_t generation,
                                    std::uint64_t offset) {
    if (generation != record.generation) {
        return Err(AppError::conflict(
            fmt::format("Command output generation changed from {} to {}", generation, record.generation)));
    }
    if (offset > record.byte_length) {
        return Err(AppError::invalid_argument(
            fmt::format("offset {} exceeds available command output bytes {}", offset, record.byte_length)));
    }
    return {};
}

Result<chat::contracts::CommandOutputRangeResult> build_range_result(const CommandOutputRecord& record,
                                                                     std::uint64_t offset, std::string_view bytes) {
    // Compares against the room left above the offset, because adding first would wrap round and
    // hide the overflow.
    if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - offset) {
        return Err(AppError::storage_error("Command output offset overflowed"));
    }
    chat::contracts::CommandOutputRangeResult result;
    result.source.source = chat::contracts::ArtifactOutputSource{record.run_id, record.command_id, record.generation};
    result.offset = offset;
    // Where the next read should start: offset 100 with 50 bytes returned gives 150. An empty read
    // leaves it at the offset.
    result.next_offset = offset + bytes.size();
    // The committed length of the whole output, not the bytes left after this range.
    result.available_bytes = record.byte_length;
    // Describes the output, not this range: a reader has everything only when this is set and
    // next_offset has reached available_bytes.
    result.complete = record.complete;
    result.data_base64 = platform::encoding::base64_encode(bytes);
    return result;
}

} // namespace tovalo::agents::codex::command_output::storage::reading
