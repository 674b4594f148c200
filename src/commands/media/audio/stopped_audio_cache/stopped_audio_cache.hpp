// Stopped dictations kept in memory for a while, keyed by recording id, so
// that a transcription can name a recording instead of sending its audio
// back (at most 8 entries and 64 MiB, each for 600 seconds).
#pragma once

#include "error/app_error.hpp"

#include <cstdint>
#include <vector>

namespace tovalo::commands::media::audio::stopped_audio_cache {

// Evicts the oldest entries beyond the limits, never the last one.
Result<void> store_stopped_native_audio(std::uint64_t recording_id, std::vector<std::uint8_t> bytes);
// A copy; the entry stays. VALIDATION_ERROR "Recorded audio is no longer
// available. Please dictate again." when absent or expired.
Result<std::vector<std::uint8_t>> load_stopped_native_audio(std::uint64_t recording_id);
// Succeeds for an unknown id too.
void remove_stopped_native_audio(std::uint64_t recording_id);

} // namespace tovalo::commands::media::audio::stopped_audio_cache
