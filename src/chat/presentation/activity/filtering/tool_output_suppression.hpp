// Tool outputs that tell the user nothing (an echoed call id, "ok", a line of
// dashes, the JSON of a patch already shown as file changes, a read result
// that names no file) are hidden.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::chat::presentation::activity::filtering {

// Only tool outputs are ever hidden.
bool should_suppress_tool_output_activity(const std::optional<contracts::ChatTimelineActivity>& activity);

// At least one non-blank line, and every non-blank line three or more "-".
bool is_separator_only_text(std::string_view text);

// White-space runs made one space, ends trimmed; none when nothing is left.
std::optional<std::string> normalize_activity_text(const std::optional<std::string>& text);

} // namespace tovalo::chat::presentation::activity::filtering
