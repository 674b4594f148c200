// The silent test recording that the provider check sends.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tovalo::commands::media::voice_transcription::providers::provider_probe {

inline constexpr std::string_view kProbeFilename = "dictation-preflight.wav";
inline constexpr std::string_view kProbeMimeType = "audio/wav";

// 0.7 s of silence: a 44-byte RIFF/WAVE header (PCM, mono, 16 kHz, 16 bits)
// and 22,400 zero bytes, 22,444 bytes in all.
std::vector<std::uint8_t> build_transcription_probe_wav();

} // namespace tovalo::commands::media::voice_transcription::providers::provider_probe
