// What the recorder keeps of a running recording and how the commands talk
// to its worker thread.
#pragma once

#include "utils/threads/channel.hpp"
#include "utils/threads/thread.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovalo::commands::media::audio::native_recording::recorder_state {

// The result of a successful stop: the whole M4A file at 16 kHz mono.
struct FinishedDictationAudio {
    std::vector<std::uint8_t> bytes;
    std::string extension = "m4a";
    std::string mime_type = "audio/mp4";
    std::uint64_t encoded_frames = 0;  // at the output rate
    std::uint32_t sample_rate = 16000;
    std::uint16_t channels = 1;
    std::uint16_t bits_per_sample = 0;  // compressed
    std::uint64_t captured_frames = 0;  // at the device rate
    std::uint16_t peak = 0;

    bool operator==(const FinishedDictationAudio&) const = default;
};

// The finished audio, or a complete error text.
using StopReply = std::expected<FinishedDictationAudio, std::string>;

struct StopRecording {
    utils::threads::Sender<StopReply> reply;
};
// Discards everything; never answered.
struct CancelRecording {};

using RecorderControlMessage = std::variant<StopRecording, CancelRecording>;

struct ActiveNativeRecordingHandle {
    utils::threads::Sender<RecorderControlMessage> control;
    std::string device_id;
    std::string device_name;
    std::chrono::steady_clock::time_point started_at;
    std::uint64_t recording_id = 0;
    // Dropping the handle detaches the worker.
    std::optional<utils::threads::ThreadHandle> worker;
    std::uint32_t sample_rate = 0;
    bool shutting_down = false;
};

} // namespace tovalo::commands::media::audio::native_recording::recorder_state
