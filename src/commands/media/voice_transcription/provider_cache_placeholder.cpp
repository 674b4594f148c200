// Stands in until voice transcription checks its providers: there is no cache
// to empty yet.
#include "commands/media/voice_transcription/provider_cache.hpp"

#include "platform/log/log.hpp"

namespace tovalo::commands::media::voice_transcription {

void clear_voice_transcription_provider_cache() {
    LOG_DEBUG("app::commands::media::voice_transcription",
              "The voice transcription provider cache is not available yet; nothing to clear.");
}

} // namespace tovalo::commands::media::voice_transcription
