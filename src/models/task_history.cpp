/*
 * Converts task histories to JSON and back. The writers build a JSON value that to_json_text
 * dumps, and the state functions use the entry functions for each element. Reading stops at the
 * first field that fails and returns its error, so no partly filled record gets out.
 */
#include "models/task_history.hpp"

#include "platform/json/json.hpp"

#include <array>
#include <string_view>

namespace tovalo::models {

namespace pj = platform::json;

namespace {

// The order matters for the array form, where position selects the field: ["a", 5, null, null, 1,
// 2] gives value "a", timestamp 5, sequence number 1 and version 2. It is not the written key
// order.
constexpr std::array<std::string_view, 6> kEntryFields{"value",   "timestampMs",    "deviceId",
                                                       "opType",  "sequenceNumber", "version"};
constexpr std::array<std::string_view, 4> kStateFields{"entries", "currentIndex", "version", "checksum"};

} // namespace

// nlohmann::json keeps object members sorted by key, which is the written order.
nlohmann::json to_json_value(const TaskHistoryEntry& e) {
    nlohmann::json out = nlohmann::json::object();
    out["value"] = e.value;
    out["timestampMs"] = e.timestamp_ms;
    out["deviceId"] = pj::nullable(e.device_id);
    out["opType"] = pj::nullable(e.op_type);
    out["sequenceNumber"] = e.sequence_number;
    out["version"] = e.version;
    return out;
}

nlohmann::json to_json_value(const TaskHistoryState& s) {
    nlohmann::json out = nlohmann::json::object();
    // Starts as an array so that a history without entries is written as [] and not null.
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& e : s.entries) entries.push_back(to_json_value(e));
    out["entries"] = std::move(entries);
    out["currentIndex"] = s.current_index;
    out["version"] = s.version;
    out["checksum"] = s.checksum;
    return out;
}

std::string to_json_text(const TaskHistoryEntry& entry) { return pj::dump(to_json_value(entry)); }
std::string to_json_text(const TaskHistoryState& state) { return pj::dump(to_json_value(state)); }

Result<TaskHistoryEntry> read_task_history_entry(const nlohmann::json& value) {
    const auto r = TRY(pj::ObjectReader::open_record(value, "struct TaskHistoryEntry", kEntryFields));
    TaskHistoryEntry e;
    e.value = TRY(r.string("value"));
    e.timestamp_ms = TRY(r.i64("timestampMs"));
    e.device_id = TRY(r.optional_string("deviceId"));
    e.op_type = TRY(r.optional_string("opType"));
    e.sequence_number = TRY(r.i64("sequenceNumber"));
    e.version = TRY(r.i64("version"));
    return e;
}

Result<TaskHistoryState> read_task_history_state(const nlohmann::json& value) {
    const auto r = TRY(pj::ObjectReader::open_record(value, "struct TaskHistoryState", kStateFields));
    TaskHistoryState s;
    // Each element goes through read_task_history_entry, so entries may use the object or the
    // array form whichever form the state has.
    s.entries = TRY(r.field("entries", [](const nlohmann::json& v) { return pj::read_array(v, read_task_history_entry); }));
    s.current_index = TRY(r.i64("currentIndex"));
    s.version = TRY(r.i64("version"));
    s.checksum = TRY(r.string("checksum"));
    return s;
}

} // namespace tovalo::models
