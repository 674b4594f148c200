#include "models/task_history.hpp"

#include "platform/json/json.hpp"

namespace tovalo::models {

namespace pj = platform::json;

namespace {

template <class J>
J build(const TaskHistoryEntry& e) {
    J out = J::object();
    out["value"] = e.value;
    out["timestampMs"] = e.timestamp_ms;
    out["deviceId"] = pj::nullable<J>(e.device_id);
    out["opType"] = e.op_type;
    out["sequenceNumber"] = e.sequence_number;
    out["version"] = e.version;
    return out;
}

template <class J>
J build(const TaskHistoryState& s) {
    J out = J::object();
    J entries = J::array();
    for (const auto& e : s.entries) entries.push_back(build<J>(e));
    out["entries"] = std::move(entries);
    out["currentIndex"] = s.current_index;
    out["version"] = s.version;
    out["checksum"] = s.checksum;
    return out;
}

} // namespace

std::string to_json_text(const TaskHistoryEntry& entry) { return pj::dump(to_ordered_json(entry)); }
nlohmann::json to_json_value(const TaskHistoryEntry& entry) { return build<nlohmann::json>(entry); }
nlohmann::ordered_json to_ordered_json(const TaskHistoryEntry& entry) { return build<nlohmann::ordered_json>(entry); }

Result<TaskHistoryEntry> read_task_history_entry(const nlohmann::json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct TaskHistoryEntry"));
    TaskHistoryEntry e;
    e.value = TRY(r.string("value"));
    e.timestamp_ms = TRY(r.i64("timestampMs"));
    e.device_id = TRY(r.optional_string("deviceId"));
    e.op_type = TRY(r.string("opType"));
    e.sequence_number = TRY(r.i64("sequenceNumber"));
    e.version = TRY(r.i64("version"));
    return e;
}

std::string to_json_text(const TaskHistoryState& state) { return pj::dump(to_ordered_json(state)); }
nlohmann::json to_json_value(const TaskHistoryState& state) { return build<nlohmann::json>(state); }
nlohmann::ordered_json to_ordered_json(const TaskHistoryState& state) { return build<nlohmann::ordered_json>(state); }

Result<TaskHistoryState> read_task_history_state(const nlohmann::json& value) {
    const auto r = TRY(pj::ObjectReader::open(value, "struct TaskHistoryState"));
    TaskHistoryState s;
    s.entries = TRY(r.field("entries", [](const nlohmann::json& v) { return pj::read_array(v, read_task_history_entry); }));
    s.current_index = TRY(r.i64("currentIndex"));
    s.version = TRY(r.i64("version"));
    // A client may send no checksum; the history sequencer treats an empty one as "not given".
    s.checksum = TRY(r.optional_string("checksum")).value_or(std::string());
    return s;
}

} // namespace tovalo::models
