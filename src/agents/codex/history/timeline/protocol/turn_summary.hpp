// One element of the "turnSummaries" array of a "thread/items/list" page: where
// a turn starts and ends among the page's items, how it ended, and its model.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tovalo::agents::codex::history::timeline::protocol {

struct ProtocolTurnError {
    std::string message;

    bool operator==(const ProtocolTurnError&) const = default;
};

struct ProtocolTurnSummary {
    std::string turn_id;
    std::string status;
    std::optional<ProtocolTurnError> error;
    std::optional<std::int64_t> started_at_ms;
    std::optional<std::int64_t> completed_at_ms;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> abort_reason;
    std::string start_item_id;
    std::uint64_t start_item_updated_at_ordinal = 0;
    std::optional<std::string> metadata_anchor_item_id;
    std::optional<std::string> terminal_item_id;
    std::optional<std::uint64_t> terminal_item_updated_at_ordinal;

    bool operator==(const ProtocolTurnSummary&) const = default;
};

// Read from a JSON object only (an array is refused): keys in any order,
// unknown keys skipped, optional fields empty when absent or null, required
// ones checked after every key was read, in the order "turnId", "status",
// "startItemId", "startItemUpdatedAtOrdinal". Errors are the JSON reader's.
Result<ProtocolTurnSummary> read_protocol_turn_summary(const nlohmann::json& value);

// {"message": text}; other keys skipped.
Result<ProtocolTurnError> read_protocol_turn_error(const nlohmann::json& value);

} // namespace tovalo::agents::codex::history::timeline::protocol
