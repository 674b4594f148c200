// What the entry's activity kind alone decides about a row.
#pragma once

#include "chat/contracts/timeline_entry.hpp"
#include "chat/presentation/models/blocks/activity.hpp"

#include <optional>

namespace tovalo::chat::presentation::activity::detail::row_kinds {

using contracts::ChatTimelineActivityKind;
using models::blocks::ChatPresentationActivityLifecycle;
using models::blocks::ChatPresentationActivityStatus;

// An unset kind compares unequal to both values, so an entry without a kind is not an event.
constexpr bool is_event(std::optional<ChatTimelineActivityKind> kind) {
    return kind == ChatTimelineActivityKind::Event || kind == ChatTimelineActivityKind::SecondaryEvent;
}

// True for both the call and its output. activity_row_title uses it to keep the "Tool" and "Tool
// result" placeholders away from other entries.
constexpr bool is_tool_entry(std::optional<ChatTimelineActivityKind> kind) {
    return kind == ChatTimelineActivityKind::ToolCall || kind == ChatTimelineActivityKind::ToolOutput;
}

// A call is still running, an output has finished; other entries have no status.
constexpr std::optional<ChatPresentationActivityStatus> tool_status(std::optional<ChatTimelineActivityKind> kind) {
    if (kind == ChatTimelineActivityKind::ToolCall) return ChatPresentationActivityStatus::InProgress;
    if (kind == ChatTimelineActivityKind::ToolOutput) return ChatPresentationActivityStatus::Completed;
    return std::nullopt;
}

// Tells which half of a tool's exchange the row shows. It has a value for the same two kinds as
// tool_status, so a row has both or neither: a call is Call and InProgress, an output is Output
// and Completed.
constexpr std::optional<ChatPresentationActivityLifecycle> lifecycle(std::optional<ChatTimelineActivityKind> kind) {
    if (kind == ChatTimelineActivityKind::ToolCall) return ChatPresentationActivityLifecycle::Call;
    if (kind == ChatTimelineActivityKind::ToolOutput) return ChatPresentationActivityLifecycle::Output;
    return std::nullopt;
}

} // namespace tovalo::chat::presentation::activity::detail::row_kinds
