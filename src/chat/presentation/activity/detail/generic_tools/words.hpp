// The short phrases of generic tool rows: what a tool's subject says as a
// summary, the labels of the tool action kinds, humanised action names and
// the host of a fetched URL.
#pragma once

#include "chat/contracts/timeline_tool.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::chat::presentation::activity::detail::generic_tools::words {

// Action kinds the rows treat specially.
inline constexpr std::uint8_t kReadAction = 1;
inline constexpr std::uint8_t kPlanModeAction = 14;
inline constexpr std::uint8_t kViewImageAction = 53;
inline constexpr std::size_t kActionKindCount = 60;

inline constexpr std::string_view kPlanModeSummary = "Claude plans before it changes files";

// "Pasted image", "Pasted video", "Pasted file".
std::string_view pasted_attachment_name(contracts::ChatTimelineAttachmentKind kind);

// The label of an action kind; "Tool" for a number no producer writes.
std::string_view action_label(std::uint8_t action);

// The subject's phrase, else the fallback, else the plan-mode sentence for
// a plan-mode call; none otherwise.
std::optional<std::string> row_summary(const std::optional<std::string>& fallback,
                                       const std::optional<contracts::ChatTimelineTool>& tool);

// A text with white space stays as it is (it already reads as words);
// otherwise "-" and "_" become spaces and the first character is upper-cased.
std::string humanized_action(std::string_view text);

// The host (without user information, port and one "www.") and everything
// from the first "/", "?" or "#" after it; none unless the URL is http or
// https with a host.
std::optional<std::pair<std::string, std::string>> url_host_and_path(std::string_view url);

} // namespace tovalo::chat::presentation::activity::detail::generic_tools::words
