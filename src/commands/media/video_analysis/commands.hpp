// The IPC command of the video analysis run.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::media::video_analysis {

// "start_video_analysis_run".
void register_video_analysis_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::media::video_analysis
