#include "commands/media/audio/native_recording/backend.hpp"

#include "platform/shell/app_handle.hpp"

namespace tovalo::commands::media::audio::native_recording {

NativeAudioBackend native_audio_backend(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<NativeAudioBackend>()) return *registered;
    NativeAudioBackend backend;
    backend.host = platform::audio::default_host();
    return backend;
}

} // namespace tovalo::commands::media::audio::native_recording
