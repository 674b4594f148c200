/*
 * Turns the parts of a Codex activity into one timeline entry: the preview is cut from the texts
 * first, the tool call id is cleaned, and then the texts are moved into the activity and the
 * activity into the entry.
 */
#include "agents/codex/rows/text/activity_entries.hpp"

#include "chat/timeline/terminal_output/terminal_output.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::agents::codex::rows::text::activity_entries {

using chat::contracts::ChatTimelineActivity;
using chat::contracts::ChatTimelineEntry;

ChatTimelineEntry build_activity_entry_with_metadata(
    std::string id, std::int64_t timestamp, chat::contracts::ChatTimelineActivityKind kind, std::string title,
    std::optional<std::string> detail, std::optional<std::string> body,
    std::optional<chat::contracts::ChatActivityPatch> patch,
    std::optional<chat::contracts::CapturedBrowserMarkdown> browser_capture, std::optional<std::string> tool_call_id) {
    using chat::timeline::terminal_output::tail_text;
    // This must run before the moves below, which take the contents of detail, body and title. A
    // detail that is present but empty still wins over the body, so the entry text is then empty.
    std::string preview = detail ? tail_text(*detail, kActivityPreviewMaxChars)
                          : body ? tail_text(*body, kActivityPreviewMaxChars)
                                 : title;
    if (tool_call_id) {
        const std::string_view trimmed = utils::text::trim(*tool_call_id);
        // The trimmed view points into tool_call_id itself, so it is copied into a new string
        // before the assignment replaces the old one.
        tool_call_id = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    }

    ChatTimelineActivity activity;
    activity.browser_capture = std::move(browser_capture);
    activity.title = std::move(title);
    activity.tool_call_id = std::move(tool_call_id);
    activity.summary_text = std::move(detail);
    activity.output_text = std::move(body);
    activity.patch = std::move(patch);
    activity.activity_kind = kind;

    ChatTimelineEntry entry;
    entry.source_order = chat::contracts::TimelineSourceOrder::next_synthetic();
    entry.activity = std::move(activity);
    entry.id = std::move(id);
    entry.text = std::move(preview);
    entry.timestamp = timestamp;
    entry.kind = chat::contracts::ChatTimelineEntryKind::Activity;
    return entry;
}

} // namespace tovalo::agents::codex::rows::text::activity_entries
