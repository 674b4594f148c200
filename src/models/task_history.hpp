// A session's task-description history as the session repository stores and
// returns it, the "history-state-changed" event carries it and the remote API
// receives it. Times are milliseconds since the Unix epoch.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::models {

struct TaskHistoryEntry {
    std::string value;
    std::int64_t timestamp_ms = 0;
    std::optional<std::string> device_id;  // written as null when absent
    // The sender's label for the edit: carried along, never stored nor compared.
    std::optional<std::string> op_type;
    std::int64_t sequence_number = 0;
    std::int64_t version = 0;

    bool operator==(const TaskHistoryEntry&) const = default;
};

struct TaskHistoryState {
    std::vector<TaskHistoryEntry> entries;
    std::int64_t current_index = 0;
    std::int64_t version = 0;
    std::string checksum;  // 64 lower-case hex characters over entries, index and version; may be empty

    bool operator==(const TaskHistoryState&) const = default;
};

// Written with every key, in ascending key order, absent values as null:
// entry "deviceId", "opType", "sequenceNumber", "timestampMs", "value",
// "version"; state "checksum", "currentIndex", "entries", "version".
// Read from an object or from an array of the values in declared order
// (value, timestampMs, deviceId, opType, sequenceNumber, version; entries,
// currentIndex, version, checksum). Every key is required except "deviceId"
// and "opType" (missing or null: absent); "checksum" may be the empty text.
std::string to_json_text(const TaskHistoryEntry& entry);
nlohmann::json to_json_value(const TaskHistoryEntry& entry);
Result<TaskHistoryEntry> read_task_history_entry(const nlohmann::json& value);

std::string to_json_text(const TaskHistoryState& state);
nlohmann::json to_json_value(const TaskHistoryState& state);
Result<TaskHistoryState> read_task_history_state(const nlohmann::json& value);

} // namespace tovalo::models
