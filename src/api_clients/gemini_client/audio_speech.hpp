// Audio through generateContent: the word-for-word dictation transcription
// request.
#pragma once

#include "api_clients/gemini_client/generate_content_protocol.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tovalo::api_clients::gemini_client {

// The instruction that follows the audio in every transcription request.
inline constexpr std::string_view kAudioTranscriptionInstruction =
    "Transcribe the foreground user's entire dictation from beginning to end. Do not summarize or omit content. "
    "Return only the transcription text.";

// One "user" content holding the audio inline (standard base64 with padding)
// followed by the fixed instruction; the system instruction always, even when
// empty; and a generation config holding the temperature only when given ({}
// otherwise).
GeminiGenerateContentRequest build_audio_transcription_request(std::span<const std::uint8_t> audio,
                                                               std::string_view mime_type,
                                                               std::string_view system_instruction,
                                                               std::optional<float> temperature);

} // namespace tovalo::api_clients::gemini_client
