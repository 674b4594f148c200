// The one entry point through which a Codex thread item becomes timeline
// entries, running or finished, live or read back from saved history. A
// running item and its completed form share one entry id, so the live row is
// updated in place; every list returned here has passed the tool mark pass.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::history::timeline::items::thread_items::live {

// Usually zero or one entry, two for a finished command. An unknown type gives
// none and is counted for the parser diagnostics.
std::vector<chat::contracts::ChatTimelineEntry> timeline_entries_from_app_server_live_item(
    std::string_view id_prefix, std::int64_t timestamp, const nlohmann::json& item, bool completed);

// What a saved item shows: entries, nothing on purpose (hidden), or nothing
// because it has no projection (the page shows a notice for it instead).
struct HistoryItemProjection {
    enum class Outcome : std::uint8_t { Entries, Hidden, NotProjected };
    Outcome outcome = Outcome::NotProjected;
    std::vector<chat::contracts::ChatTimelineEntry> entries;  // non-empty exactly for Entries
};

// `turn_id` is the id prefix; `ordinal` the item's position in the thread.
HistoryItemProjection project_app_server_history_item(const std::optional<std::string>& thread_id,
                                                      std::string_view turn_id, std::int64_t timestamp,
                                                      std::uint64_t ordinal, const nlohmann::json& item);

// The in-progress row of a running item; none for a type without one.
std::optional<chat::contracts::ChatTimelineEntry> running_live_item_entry(std::string_view id_prefix,
                                                                          std::int64_t timestamp,
                                                                          const nlohmann::json& item,
                                                                          std::string_view type);

// A patch row titled by the status when the changes read as a patch; the
// running "Editing files" row otherwise, also for a completed item.
chat::contracts::ChatTimelineEntry file_change_live_entry(std::string_view id_prefix, std::int64_t timestamp,
                                                          const nlohmann::json& item, bool completed);

// Dynamic tool calls that would only add noise: a running "wait", a finished
// one that merely reports it is done, an "exec" that only wraps a nested tool.
bool should_suppress_dynamic_tool_lifecycle(const nlohmann::json& item, bool completed);

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::live
