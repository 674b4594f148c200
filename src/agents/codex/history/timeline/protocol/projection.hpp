// One "thread/items/list" page as timeline entries: each envelope's item
// projected, the turn summaries checked against the page's turns, and the
// markers of where each turn started and how it ended placed among them.
// Pure: the entries come out oldest envelope first with their saved positions
// as source orders, and are never sorted here.
#pragma once

#include "agents/codex/history/timeline/protocol/turn_summary.hpp"
#include "chat/contracts/timeline_entry.hpp"
#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovalo::agents::codex::history::timeline::protocol::projection {

// The turn id of envelopes that belong to no turn: no summary, no markers.
inline constexpr std::string_view kThreadHistoryTurnId = "__thread_history__";

// Keyed by the turn id exactly as sent.
using ProtocolTurnSummaryMap = std::unordered_map<std::string, ProtocolTurnSummary>;

// The page's "turnSummaries", each read and checked, which must describe
// exactly the turns of the envelopes in `data` (an array).
Result<ProtocolTurnSummaryMap> protocol_turn_summaries(const nlohmann::json& page, const nlohmann::json& data);

// The entries of the page's envelopes (newest first in `data`), oldest first.
// `thread_id` reaches the command rows' output source.
Result<std::vector<chat::contracts::ChatTimelineEntry>> timeline_entries_from_protocol_items(
    const nlohmann::json& data, const std::optional<std::string>& thread_id, const ProtocolTurnSummaryMap& summaries);

// The turn record of the summary: model and effort trimmed, present when not
// blank; no duration.
chat::contracts::ChatTimelineTurn summary_turn(const ProtocolTurnSummary& summary);

} // namespace tovalo::agents::codex::history::timeline::protocol::projection
