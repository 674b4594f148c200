// The voice transcription commands of the interface: the settings, the
// provider check and the transcription itself.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::commands::media::voice_transcription {

void register_voice_transcription_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::media::voice_transcription
