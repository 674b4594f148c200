// Gemini for dictation: the transcription request and the provider probe.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::commands::media::voice_transcription::providers::gemini {

inline constexpr std::string_view kEmptyTranscriptionMessage = "Gemini returned an empty transcription response";
inline constexpr std::string_view kProbeInstruction =
    "Check whether this audio can be processed for transcription. Return a short status.";

// The transcript (trimmed by the client), or the client's error. The model
// is sent by its last path segment; the prompt is the system instruction.
platform::async::Task<Result<std::string>> transcribe_with_gemini(std::string api_key, std::string model,
                                                                   std::vector<std::uint8_t> audio,
                                                                   std::string mime_type, std::string prompt,
                                                                   std::optional<float> temperature);

// Sends the silent test recording; any answer is success.
platform::async::Task<Result<void>> probe_gemini_transcription_provider(std::string api_key, std::string model);

} // namespace tovalo::commands::media::voice_transcription::providers::gemini
