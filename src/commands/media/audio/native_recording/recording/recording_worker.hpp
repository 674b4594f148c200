// The recording worker: one thread per recording owns the device, the
// capture stream and the encoder from the opening of the device until the
// compressed audio is handed back. The start waits (bounded) until capture
// runs; afterwards the commands reach the worker only through its control
// channel.
#pragma once

#include "commands/media/audio/native_recording/backend.hpp"
#include "commands/media/audio/native_recording/recorder_state.hpp"
#include "error/app_error.hpp"
#include "utils/threads/channel.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::media::audio::native_recording::recording {

// What the worker reports once capture runs, as the device's default
// configuration gives it (a channel count of 0 stays 0 here).
struct RecordingWorkerReady {
    std::string device_name;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Readiness, or a complete user-facing error text.
using ReadinessMessage = std::expected<RecordingWorkerReady, std::string>;

struct NativeAudioRecordingStartResponse {
    std::uint64_t recording_id = 0;
    std::string device_id;
    std::string device_name;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits_per_sample = 16;
};

struct StartedNativeRecording {
    recorder_state::ActiveNativeRecordingHandle handle;
    NativeAudioRecordingStartResponse response;
};

// Blocks until capture runs (at most the backend's start-up bound). No device
// id: the system's default input device.
Result<StartedNativeRecording> start_native_audio_recording_worker(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   const std::optional<std::string>& device_id,
                                                                   std::uint64_t recording_id);

// The worker thread's body; every outcome leaves through `ready` or through a
// stop request's reply.
void run_recording_worker(const std::shared_ptr<platform::shell::AppHandle>& app, const NativeAudioBackend& backend,
                          std::uint64_t recording_id, const std::string& device_id,
                          utils::threads::Receiver<recorder_state::RecorderControlMessage> control,
                          utils::threads::Sender<ReadinessMessage> ready);

// Frames at 16 kHz for frames captured at `device_rate`: equal at 0 or
// 16,000 Hz, else rounded half up, saturated, and at least 1.
std::uint64_t encoded_frame_count(std::uint64_t captured_frames, std::uint32_t device_rate);

} // namespace tovalo::commands::media::audio::native_recording::recording
