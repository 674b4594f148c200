// Raw Gemini speech audio (16-bit little-endian mono PCM at 24000 Hz) wrapped
// in a WAV file.
#pragma once

#include "error/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovalo::services::agent_tools::text_to_speech::wav {

inline constexpr std::uint32_t kSampleRate = 24'000;
inline constexpr std::size_t kHeaderBytes = 44;

// The 44-byte header, then the samples unchanged. INVALID_RESPONSE_ERROR
// "Gemini returned empty speech audio", "Gemini returned malformed PCM speech
// audio" (odd length) or "Gemini speech audio is too large to write as WAV".
Result<std::vector<std::uint8_t>> wav_from_pcm(std::span<const std::uint8_t> pcm);

} // namespace tovalo::services::agent_tools::text_to_speech::wav
