// The transcription of one dictation: its audio (a stopped recording or bytes
// from the page), the checks, the provider and model, the prompt with the
// personal vocabulary, and the request to OpenAI or Gemini.
#pragma once

#include "commands/media/voice_transcription/models.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::media::voice_transcription {

inline constexpr std::size_t kMinimumTranscriptionAudioBytes = 1024;

struct TranscribeAudioRequest {
    std::optional<std::uint64_t> recording_id;
    std::optional<std::string> audio_data_base64;
    std::optional<std::vector<std::uint8_t>> audio_data;
    std::int64_t duration_ms = 0;
    // Only logged: the file name's extension decides the MIME type sent.
    std::string mime_type;
    std::string filename;
    std::optional<std::string> language;
    std::optional<float> temperature;
    std::optional<std::string> model;
    std::optional<std::string> session_id;
};

// The recording, else the base64 text (when not blank), else the bytes.
Result<std::vector<std::uint8_t>> resolve_transcription_audio_data(std::optional<std::uint64_t> recording_id,
                                                                   const std::optional<std::string>& audio_data_base64,
                                                                   std::optional<std::vector<std::uint8_t>> audio_data);
Result<void> validate_transcription_request(std::size_t audio_bytes, std::int64_t duration_ms,
                                            std::optional<float> temperature);

// A Gemini outcome kept for the status key: success, or the failure's detail
// text (the marked sentence), so that a blocked attempt answers the same text.
Result<std::string> remember_transcription_result(const std::string& status_key, Result<std::string> outcome);

// The transcript; a stopped recording leaves its cache only on success.
platform::async::Task<Result<TranscriptionResponse>> transcribe_audio(std::shared_ptr<platform::shell::AppHandle> app,
                                                                      TranscribeAudioRequest request);

} // namespace tovalo::commands::media::voice_transcription
