/*
 * Carries microphone levels from the capturing thread to the interface without holding up the
 * former. emit_level drops unusable or too early levels and offers the rest to a one-slot channel;
 * the spawned thread blocks on the other end, formats what it takes as JSON and emits it. The
 * channel is the only link between the two sides, so destroying the sender is what stops the loop.
 */
#include "commands/media/audio/native_recording/devices/audio_levels.hpp"

#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tovalo::commands::media::audio::native_recording::devices {

namespace {

constexpr std::string_view kTarget = "app::commands::media::audio::native_recording::devices::audio_levels";

void run_level_event_loop(const std::shared_ptr<platform::shell::AppHandle>& app, std::uint64_t recording_id,
                          utils::threads::Receiver<float>& levels) {
    while (auto level = levels.recv()) {
        // Emitting may take longer than the interval between levels, so the slot is drained first:
        // with 0.2 taken and 0.5 already waiting, only 0.5 is shown.
        float newest = *level;
        while (true) {
            auto [status, more] = levels.try_recv();
            if (status != utils::threads::RecvStatus::Received) break;
            newest = *more;
        }
        (void)app->emit_raw(kAudioLevelEventName, to_json_text(AudioLevelEvent{recording_id, newest}));
    }
}

} // namespace

std::string to_json_text(const AudioLevelEvent& event) {
    return fmt::format("{{\"recordingId\":{},\"level\":{}}}", event.recording_id, event.level);
}

AudioLevelEmitter::AudioLevelEmitter(std::shared_ptr<platform::shell::AppHandle> app, std::uint64_t recording_id,
                                     const utils::threads::ThreadSpawner& spawn_thread, Clock now)
    : timing_(std::make_shared<Timing>()), now_(std::move(now)) {
    auto [sender, receiver] = utils::threads::channel<float>(1);
    levels_ = std::move(sender);
    auto started = spawn_thread(fmt::format("nar-lvl-{}", recording_id),
                                [app = std::move(app), recording_id, receiver = std::move(receiver)]() mutable {
                                    run_level_event_loop(app, recording_id, receiver);
                                });
    if (!started) {
        LOG_WARN(kTarget, "Failed to spawn native audio level event thread for recording {}: {}", recording_id,
                 started.error());
        // The receiving end died with the refused body, so offers fail at once.
    }
}

void AudioLevelEmitter::emit_level(float level) {
    // clamp would let a NaN through, so it is stopped here. timing_ is null only in a moved-from
    // emitter, which thus ignores levels.
    if (!std::isfinite(level) || !timing_) return;
    {
        std::lock_guard lock(timing_->mutex);
        const auto now = now_();
        // After a pass at 0 ms, levels at 20 and 40 ms are dropped and one at exactly 50 ms
        // passes. The pass is noted before the send, so a level refused by a full channel still
        // uses up its interval.
        if (timing_->last_pass && now - *timing_->last_pass < kLevelInterval) return;
        timing_->last_pass = now;
    }
    (void)levels_.try_send(std::clamp(level, 0.0f, 1.0f));
}

} // namespace tovalo::commands::media::audio::native_recording::devices
