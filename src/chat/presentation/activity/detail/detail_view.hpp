// The detail pane of an activity row: which of the entry's texts becomes the
// content, in which format, under which title, bounded in size.
#pragma once

#include "chat/contracts/timeline.hpp"
#include "chat/contracts/timeline_entry.hpp"
#include "chat/contracts/timeline_tool.hpp"
#include "chat/contracts/tool.hpp"
#include "chat/presentation/models/blocks/detail.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::activity::detail::detail_view {

using models::blocks::ChatPresentationDetailView;

// Contents longer than this end in a line feed and "... (truncated)" within it.
inline constexpr std::size_t kDetailMaxChars = 12000;

// The entry's activity kind as the detail view tells them apart; both event
// kinds are one.
enum class DetailSourceKind : std::uint8_t { ToolCall, ToolOutput, Reasoning, Event };

DetailSourceKind source_kind_label(contracts::ChatTimelineActivityKind kind);

// None when the entry has nothing to show. The summary serves as content only
// for a browser capture or a tool with a URL (a fetch); an ordinary tool's
// summary never does.
std::optional<ChatPresentationDetailView> build_activity_detail_view_with_browser_markdown(
    std::string_view title, const std::optional<std::string>& summary, const std::optional<std::string>& text,
    std::optional<bool> plain_text, const std::optional<contracts::ChatLivePlan>& live_plan,
    std::optional<DetailSourceKind> source_kind,
    const std::optional<contracts::CapturedBrowserMarkdown>& browser_capture,
    const std::optional<contracts::ChatTimelineTool>& tool);

// The unescaped text, re-written as pretty JSON when it is JSON, bounded.
std::optional<std::string> formatted_tool_output_content(std::string_view text);

} // namespace tovalo::chat::presentation::activity::detail::detail_view
