// The answer of a successful stop: the finished audio is checked against the
// recording's length and signal, stored in the stopped-recording cache under
// the recording id, and described (the bytes themselves stay in the cache).
#pragma once

#include "commands/media/audio/native_recording/recorder_state.hpp"
#include "error/app_error.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace tovalo::commands::media::audio::native_recording::recording {

struct NativeAudioRecordingStopResponse {
    std::uint64_t recording_id = 0;
    std::uint64_t audio_byte_length = 0;
    std::int64_t duration_ms = 0;
    std::string mime_type;
    std::string filename;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint64_t frame_count = 0;
    std::string device_id;
    std::string device_name;
};

// Fields in the interface's order.
std::string to_json_text(const NativeAudioRecordingStopResponse& response);

// Consumes the handle (its control channel closes).
Result<NativeAudioRecordingStopResponse> build_stopped_audio_response(recorder_state::ActiveNativeRecordingHandle handle,
                                                                      recorder_state::FinishedDictationAudio audio);

// "dictation-{%Y%m%dT%H%M%S in UTC}-{id}.{extension}".
std::string dictation_file_name(std::chrono::system_clock::time_point now, std::uint64_t recording_id,
                                std::string_view extension);

} // namespace tovalo::commands::media::audio::native_recording::recording
