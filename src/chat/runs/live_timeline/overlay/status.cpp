/*
 * Builds the single "thinking" row of a running run from the rows already in its timeline. One
 * pass over those rows finds both a timestamp that sorts after them and the newest recent
 * activity, whose kind is then turned into a short phase label. Nothing is kept between calls, so
 * the result depends on the arguments alone.
 */
#include "chat/runs/live_timeline/overlay/status.hpp"

#include <algorithm>
#include <limits>

namespace tovalo::chat::runs::live_timeline::overlay::status {

namespace {

using presentation::models::blocks::ChatPresentationActivityKind;
using presentation::models::timeline_blocks::ChatTimelineActivityBlock;
using presentation::models::timeline_blocks::ChatTimelineBlockOrigin;
using presentation::models::timeline_blocks::ChatTimelineThinkingBlock;

std::string_view status_phase_label(ChatPresentationActivityKind kind) {
    switch (kind) {
    case ChatPresentationActivityKind::Command:
    case ChatPresentationActivityKind::CommandOutput: return "Running command";
    case ChatPresentationActivityKind::Patch: return "Editing files";
    case ChatPresentationActivityKind::FileReference: return "Reading";
    case ChatPresentationActivityKind::Reasoning: return "Reasoning";
    case ChatPresentationActivityKind::Event: return "Working";
    case ChatPresentationActivityKind::Tool: return "Using tool";
    case ChatPresentationActivityKind::LivePlan: return "Planning";
    }
    return "Working";
}

} // namespace

ChatTimelineBlock run_status_block_for_live_timeline(const std::vector<ChatTimelineBlock>& rows,
                                                     const std::string& run_id, std::int64_t started_at_ms) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // With a start of 10000 the bound is 5000, so an activity at 5000 counts and one at 4999 does
    // not. A start too close to the smallest int64 would underflow the subtraction, so the bound
    // stays at that smallest value.
    const std::int64_t recent_from =
        started_at_ms < kMin + kRecentActivityWindowMs ? kMin : started_at_ms - kRecentActivityWindowMs;

    std::int64_t timestamp = started_at_ms;
    const ChatTimelineActivityBlock* latest = nullptr;
    for (const auto& row : rows) {
        // An earlier status row must not push the new one forward or count as activity.
        if (row.type() == "thinking") continue;
        // A row at 12000 asks for at least 12001. A row at the int64 maximum cannot be exceeded
        // without overflow, so the result then only equals it.
        std::int64_t after = row.timestamp() == kMax ? kMax : row.timestamp() + 1;
        timestamp = std::max(timestamp, after);
        if (auto* activity = std::get_if<ChatTimelineActivityBlock>(&row.value)) {
            // The strict comparison keeps the first of several activities that share a timestamp.
            if (activity->timestamp >= recent_from && (!latest || activity->timestamp > latest->timestamp)) {
                latest = activity;
            }
        }
    }

    ChatTimelineThinkingBlock thinking;
    thinking.id = "thinking-" + run_id;
    thinking.origin = ChatTimelineBlockOrigin::Live;
    thinking.run_id = run_id;
    thinking.started_at = started_at_ms;
    thinking.timestamp = timestamp;
    // The source order is built from a start time clamped to zero, while started_at keeps the
    // value as given.
    thinking.source_order =
        presentation::models::timeline_blocks::TimelineSourceOrder::live(started_at_ms < 0 ? 0 : started_at_ms);
    // Without a recent activity, both the label and the activity time keep their default values.
    if (latest) {
        thinking.phase_label = std::string(status_phase_label(latest->activity.kind));
        thinking.latest_activity_at = latest->timestamp;
    }
    return ChatTimelineBlock{std::move(thinking)};
}

} // namespace tovalo::chat::runs::live_timeline::overlay::status
