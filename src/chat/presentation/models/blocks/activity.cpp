/*
 * Turns an activity and its display settings into JSON, and derives the row's signal from its
 * first file reference. Each record has one templated build, so the plain and the ordered JSON
 * type share a single list of members. The signal is stored state: build sends whatever was last
 * set and does not derive it again, so it has to be updated before the row is written.
 */
#include "chat/presentation/models/blocks/activity.hpp"

#include "chat/contracts/writer.hpp"
#include "platform/json/json.hpp"

#include <fmt/format.h>

namespace tovalo::chat::presentation::models::blocks {

namespace {

using contracts::writer::embed;
using contracts::writer::embed_list;
using contracts::writer::put_optional;

template <class J>
J build(const ChatPresentationActivityDisplay& display) {
    J out = J::object();
    out["mode"] = wire_name(display.mode);
    out["summaryStyle"] = wire_name(display.summary_style);
    put_optional(out, "signal", display.signal);
    return out;
}

template <class J>
J build(const ChatPresentationActivity& a) {
    J out = J::object();
    out["title"] = a.title;
    out["kind"] = wire_name(a.kind);
    if (a.status) out["status"] = wire_name(*a.status);
    out["display"] = build<J>(a.display);
    if (a.marker_kind) out["markerKind"] = contracts::to_string(*a.marker_kind);
    put_optional(out, "shellCommand", a.shell_command);
    put_optional(out, "formattedShellCommand", a.formatted_shell_command);
    out["formattedShellCommandEmbeddedRanges"] = embed_list<J>(a.formatted_shell_command_embedded_ranges);
    out["shellCommandEmbeddedRanges"] = embed_list<J>(a.shell_command_embedded_ranges);
    put_optional(out, "subtitle", a.subtitle);
    put_optional(out, "body", a.body);
    if (a.live_plan) out["livePlan"] = embed<J>(*a.live_plan);
    if (a.message) out["message"] = embed<J>(*a.message);
    if (a.detail) out["detail"] = embed<J>(*a.detail);
    if (a.action) out["action"] = embed<J>(*a.action);
    if (!a.file_references.empty()) out["fileReferences"] = embed_list<J>(a.file_references);
    put_optional(out, "toolCallId", a.tool_call_id);
    if (a.explainer_video) out["explainerVideo"] = embed<J>(*a.explainer_video);
    return out;
}

} // namespace

void ChatPresentationActivity::update_display_signal_from_file_references() {
    // Cleared first, so that the early return below leaves no signal from earlier references.
    display.signal.reset();
    if (file_references.empty() || !file_references.front().line_number) return;
    const std::uint32_t first = *file_references.front().line_number;
    // A missing end line counts as the start line and so gives the single-line form.
    const std::uint32_t last = file_references.front().end_line_number.value_or(first);
    if (first < last) {
        display.signal = fmt::format("Lines {}-{} ({})", first, last, std::uint64_t{last} - first + 1);
    } else {
        display.signal = fmt::format("Line {}", first);
    }
}

TOVALO_CHAT_RECORD_WRITERS(ChatPresentationActivityDisplay)
TOVALO_CHAT_RECORD_WRITERS(ChatPresentationActivity)
TOVALO_CHAT_ORDERED_WRITER(ChatPresentationActivity)

} // namespace tovalo::chat::presentation::models::blocks
