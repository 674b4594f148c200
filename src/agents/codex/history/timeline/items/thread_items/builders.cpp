/*
 * Builds an activity entry in two layers, first the activity with its parts and then the entry
 * that wraps it. The variant without a patch forwards to the full one, so the text and order rules
 * live in one place.
 */
#include "agents/codex/history/timeline/items/thread_items/builders.hpp"

namespace tovalo::agents::codex::history::timeline::items::thread_items::builders {

chat::contracts::ChatTimelineEntry build_activity_entry_with_patch(
    std::string id, std::int64_t timestamp, chat::contracts::ChatTimelineActivityKind kind, std::string title,
    std::optional<std::string> details, std::optional<std::string> output,
    std::optional<chat::contracts::ChatActivityPatch> patch, std::optional<std::string> tool_call_id) {
    // Copied before the moves below, which leave the three sources unspecified. Presence decides,
    // not content: details of "" with output "done" give an empty text.
    std::string text = details ? *details : output ? *output : title;

    chat::contracts::ChatTimelineActivity activity;
    activity.title = std::move(title);
    activity.tool_call_id = std::move(tool_call_id);
    activity.summary_text = std::move(details);
    activity.output_text = std::move(output);
    activity.patch = std::move(patch);
    activity.activity_kind = kind;

    chat::contracts::ChatTimelineEntry entry;
    // Drawn anew on each call, so building the same parts twice gives two entries with separate
    // calls for an order.
    entry.source_order = chat::contracts::TimelineSourceOrder::next_live();
    entry.activity = std::move(activity);
    entry.id = std::move(id);
    entry.text = std::move(text);
    entry.timestamp = timestamp;
    entry.kind = chat::contracts::ChatTimelineEntryKind::Activity;
    return entry;
}

chat::contracts::ChatTimelineEntry build_activity_entry_with_tool_call_id(
    std::string id, std::int64_t timestamp, chat::contracts::ChatTimelineActivityKind kind, std::string title,
    std::optional<std::string> details, std::optional<std::string> output, std::optional<std::string> tool_call_id) {
    // The patch and the tool call id are neighbouring optionals; the empty one here is the patch.
    return build_activity_entry_with_patch(std::move(id), timestamp, kind, std::move(title), std::move(details),
                                           std::move(output), std::nullopt, std::move(tool_call_id));
}

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::builders
