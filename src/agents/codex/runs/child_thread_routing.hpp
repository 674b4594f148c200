// Which rows of a parent's timeline a child thread's timeline mirrors: the
// ones that show progress a user must see there too.
#pragma once

#include "chat/presentation/models/timeline_blocks/blocks.hpp"

#include <vector>

namespace tovalo::agents::codex::runs::child_thread_routing {

// Copies, in order, of the activity rows with an approval, a context
// compaction marker, or a command, command output or patch activity.
std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock> parent_progress_blocks(
    const std::vector<chat::presentation::models::timeline_blocks::ChatTimelineBlock>& rows);

} // namespace tovalo::agents::codex::runs::child_thread_routing
