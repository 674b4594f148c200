// The cache of voice transcription provider availability checks. A stored or
// removed API key changes what a check would find, so the key commands empty
// it and the next check is made afresh.
#pragma once

namespace tovalo::commands::media::voice_transcription {

// Empties TRANSCRIPTION_PROVIDER_STATUS_CACHE.
void clear_voice_transcription_provider_cache();

} // namespace tovalo::commands::media::voice_transcription
