// The page's command that reports a video's duration, path and size.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::media::video_utils {

void register_video_utils_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::media::video_utils
