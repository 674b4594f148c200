// A session's task-description history as the session repository stores and
// returns it. Times are milliseconds since the Unix epoch.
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
    std::string op_type;
    std::int64_t sequence_number = 0;
    std::int64_t version = 0;

    bool operator==(const TaskHistoryEntry&) const = default;
};

struct TaskHistoryState {
    std::vector<TaskHistoryEntry> entries;
    std::int64_t current_index = 0;
    std::int64_t version = 0;
    std::string checksum;  // 64 lower-case hex characters over entries, index and version

    bool operator==(const TaskHistoryState&) const = default;
};

// Entry keys in order: "value", "timestampMs", "deviceId", "opType",
// "sequenceNumber", "version". State keys: "entries", "currentIndex", "version",
// "checksum". Every key is required when read except "deviceId" (missing or null:
// absent) and "checksum" (missing or null: empty text).
std::string to_json_text(const TaskHistoryEntry& entry);
nlohmann::json to_json_value(const TaskHistoryEntry& entry);
nlohmann::ordered_json to_ordered_json(const TaskHistoryEntry& entry);
Result<TaskHistoryEntry> read_task_history_entry(const nlohmann::json& value);

std::string to_json_text(const TaskHistoryState& state);
nlohmann::json to_json_value(const TaskHistoryState& state);
nlohmann::ordered_json to_ordered_json(const TaskHistoryState& state);
Result<TaskHistoryState> read_task_history_state(const nlohmann::json& value);

} // namespace tovalo::models
