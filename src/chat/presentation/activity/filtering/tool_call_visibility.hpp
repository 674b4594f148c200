// Which activity entries become rows at all.
#pragma once

#include "chat/contracts/timeline_entry.hpp"

#include <optional>

namespace tovalo::chat::presentation::activity::filtering {

// Entries with a patch or command output always stay; hidden tool outputs,
// edit tool calls (their file changes are the rows) and terminal-input calls
// without a summary go.
bool should_keep_activity_block(const std::optional<contracts::ChatTimelineActivity>& activity);

} // namespace tovalo::chat::presentation::activity::filtering
