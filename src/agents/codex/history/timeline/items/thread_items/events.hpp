// Entries of the Codex thread items that are events of the thread rather than
// tool calls: a sleep, a hook prompt, a context compaction and a rollback.
// Each gives one activity entry or, when the item lacks what it needs, none.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovalo::agents::codex::history::timeline::items::thread_items::events {

// "Waited {n} seconds" (a tool output) once completed, "Waiting {n} seconds"
// (a tool call) while running, from a non-negative integer "durationMs"; the
// id is the item's, else "{prefix}-{timestamp}".
std::optional<chat::contracts::ChatTimelineEntry> sleep_entry(std::string_view fallback_prefix,
                                                              std::int64_t timestamp, const nlohmann::json& item,
                                                              bool completed);

// A "Hook prompt" event whose output joins the "fragments" texts with a blank
// line, each under "Hook run: {id}" when it names its run; none unless
// "fragments" is an array.
std::optional<chat::contracts::ChatTimelineEntry> hook_prompt_entry(std::string_view fallback_prefix,
                                                                    std::int64_t timestamp,
                                                                    const nlohmann::json& item);

// "turn-context-compaction::{id}", marked compacting or compacted; none
// without an item id.
std::optional<chat::contracts::ChatTimelineEntry> context_compaction_entry(std::int64_t timestamp,
                                                                           const nlohmann::json& item,
                                                                           bool completed);

// "Removed {n} turns" ("Removed 1 turn") from a non-negative integer
// "numTurns", marked as a rollback; none without an item id.
std::optional<chat::contracts::ChatTimelineEntry> thread_rolled_back_entry(std::int64_t timestamp,
                                                                           const nlohmann::json& item);

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::events
