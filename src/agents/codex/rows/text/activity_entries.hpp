// The one constructor of Codex activity rows: every projection of a Codex item,
// saved or live, builds its activity entries here so that they share the
// preview rule and the ordering of rows made after the fact.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tovalo::agents::codex::rows::text::activity_entries {

// Characters of the detail (else the body) that the entry's one-line text keeps, from the end.
inline constexpr std::size_t kActivityPreviewMaxChars = 240;

// An activity entry: the kind says how the row reads (a call, its output,
// reasoning, an event); the detail becomes the activity's summary text and the
// body its output text. The entry text is the last 240 characters of the detail,
// else of the body, else the title. A blank tool call id is dropped. The order
// is a fresh synthetic one, after every entry built before; the detail format
// is left to the presentation.
chat::contracts::ChatTimelineEntry build_activity_entry_with_metadata(
    std::string id, std::int64_t timestamp, chat::contracts::ChatTimelineActivityKind kind, std::string title,
    std::optional<std::string> detail, std::optional<std::string> body,
    std::optional<chat::contracts::ChatActivityPatch> patch,
    std::optional<chat::contracts::CapturedBrowserMarkdown> browser_capture, std::optional<std::string> tool_call_id);

} // namespace tovalo::agents::codex::rows::text::activity_entries
