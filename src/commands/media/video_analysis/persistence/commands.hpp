// The page's commands over the per-session video analysis entries: load,
// save and remove.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::media::video_analysis::persistence {

void register_video_analysis_entry_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::media::video_analysis::persistence
