// The IPC commands of the media, video analysis and text improvement
// subsystem that are registered together.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::media {

// "start_video_analysis_run" and "improve_text_command".
void register_media_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::media
