// The page's command that rewrites one of the application's own videos in
// place ("remux_video_command"); its failures are answered as plain text.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::media::ffmpeg {

void register_remux_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::media::ffmpeg
