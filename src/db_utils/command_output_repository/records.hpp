// The two row types of the command output tables: one catalog row of
// "codex_command_outputs" and one journal row of
// "codex_command_output_pending_appends".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovalo::db_utils::command_output_repository {

struct CommandOutputRecord {
    std::string run_id;
    std::string command_id;
    std::string app_session_id;
    std::string relative_path;
    std::uint64_t byte_length = 0;
    std::uint64_t generation = 0;
    bool complete = false;
    bool source_incomplete = false;

    bool operator==(const CommandOutputRecord&) const = default;
};

// A write-ahead row of one append in flight: where the bytes start, how many,
// in which generation, and their SHA-256 (32 raw bytes).
struct PendingCommandOutputAppend {
    std::vector<std::uint8_t> append_id; // 16 bytes
    std::string run_id;
    std::string command_id;
    std::string app_session_id;
    std::string relative_path;
    std::uint64_t expected_offset = 0;
    std::uint64_t byte_length = 0;
    std::uint64_t generation = 0;
    std::vector<std::uint8_t> digest; // 32 bytes

    bool operator==(const PendingCommandOutputAppend&) const = default;
};

} // namespace tovalo::db_utils::command_output_repository
