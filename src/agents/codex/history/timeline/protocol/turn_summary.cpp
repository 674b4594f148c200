/*
 * Reads turn summaries and their errors out of JSON objects, stopping at the first member that
 * cannot be read. Each known key goes through one of two helpers, which differ only in whether
 * null counts as absent. Required values wait in local optionals until the whole object has been
 * walked, and move into the summary once all of them are known to be there.
 */
#include "agents/codex/history/timeline/protocol/turn_summary.hpp"

#include "platform/json/json.hpp"

namespace tovalo::agents::codex::history::timeline::protocol {

namespace json = platform::json;

namespace {

// Null leaves `out` untouched, which for a fresh summary means empty. Any other value must satisfy
// the reader, so a wrongly typed optional member still fails the whole summary.
template <class T, class F>
Result<void> turn_summary_optional(std::optional<T>& out, const nlohmann::json& value, F&& read) {
    if (value.is_null()) return {};
    auto read_value = read(value);
    if (!read_value) return Err(std::move(read_value).error());
    out = std::move(*read_value);
    return {};
}

// Has no null case: null goes to the reader like any other value instead of counting as absent.
template <class T, class F>
Result<void> turn_summary_required(std::optional<T>& out, const nlohmann::json& value, F&& read) {
    auto read_value = read(value);
    if (!read_value) return Err(std::move(read_value).error());
    out = std::move(*read_value);
    return {};
}

} // namespace

// A null "error" never gets here from the summary, since the optional helper returns first. An
// error object without "message" does, and its failure fails the summary.
Result<ProtocolTurnError> read_protocol_turn_error(const nlohmann::json& value) {
    if (!value.is_object()) return Err(json::invalid_type(value, "struct ProtocolTurnError"));
    const auto message = value.find("message");
    if (message == value.end()) return Err(json::missing_field("message"));
    std::string text = TRY(json::read_string(*message));
    return ProtocolTurnError{std::move(text)};
}

Result<ProtocolTurnSummary> read_protocol_turn_summary(const nlohmann::json& value) {
    if (!value.is_object()) return Err(json::invalid_type(value, "struct ProtocolTurnSummary"));
    ProtocolTurnSummary summary;
    // The summary's own fields are plain strings and a number, which cannot tell absent from empty
    // or 0. With these optionals a "startItemUpdatedAtOrdinal" of 0 counts as present.
    std::optional<std::string> turn_id;
    std::optional<std::string> status;
    std::optional<std::string> start_item_id;
    std::optional<std::uint64_t> start_ordinal;
    // The object's own key order, so the first bad member met is the one named.
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        const nlohmann::json& member = it.value();
        // Keeps its default state when no branch below names the key, and that state has to mean
        // success for unknown keys to be skipped.
        Result<void> read;
        if (key == "turnId") read = turn_summary_required(turn_id, member, json::read_string);
        else if (key == "status") read = turn_summary_required(status, member, json::read_string);
        else if (key == "error") read = turn_summary_optional(summary.error, member, read_protocol_turn_error);
        else if (key == "startedAtMs") read = turn_summary_optional(summary.started_at_ms, member, json::read_i64);
        else if (key == "completedAtMs") read = turn_summary_optional(summary.completed_at_ms, member, json::read_i64);
        else if (key == "durationMs") read = turn_summary_optional(summary.duration_ms, member, json::read_i64);
        else if (key == "model") read = turn_summary_optional(summary.model, member, json::read_string);
        else if (key == "reasoningEffort") {
            read = turn_summary_optional(summary.reasoning_effort, member, json::read_string);
        } else if (key == "abortReason") read = turn_summary_optional(summary.abort_reason, member, json::read_string);
        else if (key == "startItemId") read = turn_summary_required(start_item_id, member, json::read_string);
        else if (key == "startItemUpdatedAtOrdinal") read = turn_summary_required(start_ordinal, member, json::read_u64);
        else if (key == "metadataAnchorItemId") {
            read = turn_summary_optional(summary.metadata_anchor_item_id, member, json::read_string);
        } else if (key == "terminalItemId") {
            read = turn_summary_optional(summary.terminal_item_id, member, json::read_string);
        } else if (key == "terminalItemUpdatedAtOrdinal") {
            read = turn_summary_optional(summary.terminal_item_updated_at_ordinal, member, json::read_u64);
        }
        // Returning inside the loop puts an unreadable member ahead of a missing one: a refused
        // "model" is reported even if "turnId" is absent.
        if (!read) return Err(std::move(read).error());
    }
    if (!turn_id) return Err(json::missing_field("turnId"));
    if (!status) return Err(json::missing_field("status"));
    if (!start_item_id) return Err(json::missing_field("startItemId"));
    if (!start_ordinal) return Err(json::missing_field("startItemUpdatedAtOrdinal"));
    // The dereferences from here on rely on the four checks above.
    summary.turn_id = std::move(*turn_id);
    summary.status = std::move(*status);
    summary.start_item_id = std::move(*start_item_id);
    summary.start_item_updated_at_ordinal = *start_ordinal;
    return summary;
}

} // namespace tovalo::agents::codex::history::timeline::protocol
