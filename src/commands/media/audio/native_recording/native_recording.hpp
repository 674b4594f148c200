// Start, stop and cancel of a native dictation. Blocking: each runs on a
// blocking thread of its command and holds the recorder lock only for short
// decisions, never while it waits on the worker.
#pragma once

#include "commands/media/audio/native_recording/recording/recording_worker.hpp"
#include "commands/media/audio/native_recording/recording/stop_response.hpp"
#include "error/app_error.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::media::audio::native_recording {

using recording::NativeAudioRecordingStartResponse;
using recording::NativeAudioRecordingStopResponse;

// Fields in the interface's order.
std::string to_json_text(const NativeAudioRecordingStartResponse& response);

// No device id (or a blank one, or "default"): the default input device.
Result<NativeAudioRecordingStartResponse> start_native_audio_recording(std::shared_ptr<platform::shell::AppHandle> app,
                                                                       const std::optional<std::string>& device_id);
// The app gives the backend's bounds and thread spawner.
Result<NativeAudioRecordingStopResponse> stop_native_audio_recording(const platform::shell::AppHandle& app);
Result<void> cancel_native_audio_recording(const platform::shell::AppHandle& app);

} // namespace tovalo::commands::media::audio::native_recording
