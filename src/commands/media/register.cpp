/*
 * Adds the video analysis command and the text command to the registry that the caller passes in.
 */
#include "commands/media/register.hpp"

#include "commands/media/video_analysis/commands.hpp"
#include "commands/text/commands.hpp"

namespace tovalo::commands::media {

void register_media_commands(ipc::CommandRegistry& registry) {
    video_analysis::register_video_analysis_commands(registry);
    text::register_text_commands(registry);
}

} // namespace tovalo::commands::media
