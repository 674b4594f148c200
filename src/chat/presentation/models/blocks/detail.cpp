/*
 * Writes the detail pane of an activity row as JSON, through one build that serves both the plain
 * and the ordered JSON type. The title, content and format are written even when empty or left at
 * their defaults.
 */
#include "chat/presentation/models/blocks/detail.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

namespace tovalo::chat::presentation::models::blocks {

namespace {

using contracts::writer::embed;
using contracts::writer::put_optional;

template <class J>
J build(const ChatPresentationDetailView& detail) {
    J out = J::object();
    out["title"] = detail.title;
    out["content"] = detail.content;
    out["format"] = wire_name(detail.format);
    put_optional(out, "pathLabel", detail.path_label);
    put_optional(out, "webUrl", detail.web_url);
    put_optional(out, "languageHint", detail.language_hint);
    put_optional(out, "sourcePath", detail.source_path);
    put_optional(out, "contentStartLineNumber", detail.content_start_line_number);
    put_optional(out, "contentEndLineNumber", detail.content_end_line_number);
    // Nested records are embedded in the same JSON type J as the detail itself. The self_contained
    // flag is left out on purpose, as it only matters to merging.
    if (detail.command_output) out["commandOutput"] = embed<J>(*detail.command_output);
    if (detail.captured_browser_markdown) out["capturedBrowserMarkdown"] = embed<J>(*detail.captured_browser_markdown);
    return out;
}

} // namespace

TOVALO_CHAT_RECORD_WRITERS(ChatPresentationDetailView)
TOVALO_CHAT_ORDERED_WRITER(ChatPresentationDetailView)

} // namespace tovalo::chat::presentation::models::blocks
