// The two blocks of lines that many browser result texts share: the warnings
// the extension attached to a result, and the line of the tab it acted in.
#pragma once

#include "services/agent_tools/user_browser/results/reading.hpp"

namespace tovalo::services::agent_tools::user_browser::results {

// An empty line, "Warnings" and one "- {}" line per text element of a
// non-empty "warnings" array. The heading stays even when no element is a
// text, so the agent still learns that something was reported.
void append_warnings(Lines& lines, const Json& result);

// "- Tab: {}" when the result has a "tab"; at most one line.
Lines tab_lines(const Json& result);

} // namespace tovalo::services::agent_tools::user_browser::results
