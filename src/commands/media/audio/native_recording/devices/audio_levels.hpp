// The microphone level the interface shows while a recording runs. The
// capture thread hands one level per block to the emitter, which lets at most
// one through per 50 ms and offers it, without waiting, to a one-slot channel;
// a thread of the recording's own turns the newest waiting level into the
// event "native-audio-level" for every window. The thread ends once the
// emitter is gone.
#pragma once

#include "utils/threads/channel.hpp"
#include "utils/threads/thread.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::media::audio::native_recording::devices {

inline constexpr std::string_view kAudioLevelEventName = "native-audio-level";
inline constexpr std::chrono::milliseconds kLevelInterval{50};

struct AudioLevelEvent {
    std::uint64_t recording_id = 0;
    float level = 0;
};

// {"recordingId", "level"} in this order, the level as its shortest float text.
std::string to_json_text(const AudioLevelEvent& event);

class AudioLevelEmitter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Starts the level event thread ("nar-lvl-{id}"). When it cannot start, a
    // warning is logged and the emitter's levels go nowhere; never fails.
    AudioLevelEmitter(std::shared_ptr<platform::shell::AppHandle> app, std::uint64_t recording_id,
                      const utils::threads::ThreadSpawner& spawn_thread = utils::threads::default_thread_spawner(),
                      Clock now = [] { return std::chrono::steady_clock::now(); });
    AudioLevelEmitter(AudioLevelEmitter&&) noexcept = default;
    AudioLevelEmitter& operator=(AudioLevelEmitter&&) noexcept = default;

    // Never waits and never fails: NaN and infinite levels are ignored, the
    // rest is throttled, clamped to [0, 1] and offered to the thread.
    void emit_level(float level);

private:
    struct Timing {
        std::mutex mutex;
        std::optional<std::chrono::steady_clock::time_point> last_pass;
    };
    utils::threads::Sender<float> levels_;
    std::shared_ptr<Timing> timing_;
    Clock now_;
};

} // namespace tovalo::commands::media::audio::native_recording::devices
