// What a native recording runs on: the audio host, the encoder's settings,
// the start-up bound and the way threads are started. The program uses the
// ALSA host, the application's own ffmpeg and the usual bounds; tests register
// a NativeAudioBackend of their own in the application's shared state.
#pragma once

#include "commands/media/audio/native_recording/recorder_state.hpp"
#include "commands/media/audio/native_recording/recording/dictation_audio.hpp"
#include "platform/audio/audio_host.hpp"
#include "utils/threads/thread.hpp"

#include <chrono>
#include <memory>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::media::audio::native_recording {

inline constexpr std::chrono::seconds kRecorderStartupBound{5};

struct NativeAudioBackend {
    std::shared_ptr<platform::audio::AudioHost> host;
    // The encoder starts its feeder thread through `spawn_thread` below.
    recording::EncoderSettings encoder;
    std::chrono::steady_clock::duration startup_bound = kRecorderStartupBound;
    // The stop's and the join's waits and the helper's clearing attempts.
    recorder_state::RecorderTimings timings;
    // The worker, feeder, level and join helper threads.
    utils::threads::ThreadSpawner spawn_thread = utils::threads::default_thread_spawner();
};

// The backend registered with the application, else the program's.
NativeAudioBackend native_audio_backend(const platform::shell::AppHandle& app);

} // namespace tovalo::commands::media::audio::native_recording
