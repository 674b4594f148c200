// Activity entries assembled from their parts as given: the projections of
// file changes, commands, tool calls, pasted files and inter-agent messages
// build their rows here when they need the whole text and a live order.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tovalo::agents::codex::history::timeline::items::thread_items::builders {

// Every part stored unchanged (a blank tool call id too); the entry text is a
// full copy of the details, else of the output, else of the title; a fresh
// live order.
chat::contracts::ChatTimelineEntry build_activity_entry_with_patch(
    std::string id, std::int64_t timestamp, chat::contracts::ChatTimelineActivityKind kind, std::string title,
    std::optional<std::string> details, std::optional<std::string> output,
    std::optional<chat::contracts::ChatActivityPatch> patch, std::optional<std::string> tool_call_id);

// `build_activity_entry_with_patch` without a patch.
chat::contracts::ChatTimelineEntry build_activity_entry_with_tool_call_id(
    std::string id, std::int64_t timestamp, chat::contracts::ChatTimelineActivityKind kind, std::string title,
    std::optional<std::string> details, std::optional<std::string> output, std::optional<std::string> tool_call_id);

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::builders
