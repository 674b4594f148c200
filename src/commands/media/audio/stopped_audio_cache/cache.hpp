// The stopped-recording cache itself, for the process-wide entry points in
// stopped_audio_cache.hpp and for tests with limits and a clock of their own.
// Bounded by entry count and bytes; entries expire after their time to live,
// removed on time by a reaper task that the first store starts.
#pragma once

#include "commands/media/audio/stopped_audio_cache/stopped_audio_cache.hpp"
#include "error/app_error.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "utils/threads/poisonable_mutex.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tovalo::commands::media::audio::stopped_audio_cache {

struct StoppedAudioCacheLimits {
    std::size_t max_entries = 8;
    std::uint64_t max_bytes = 64ull * 1024 * 1024;
    std::chrono::steady_clock::duration time_to_live = std::chrono::seconds(600);
};

struct StoppedNativeAudioRecording {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point stored_at;  // the runtime's clock
};

class StoppedNativeAudioCache : public std::enable_shared_from_this<StoppedNativeAudioCache> {
public:
    using Recordings = std::unordered_map<std::uint64_t, StoppedNativeAudioRecording>;

    // Times follow `runtime`'s clock; the reaper runs on it.
    static std::shared_ptr<StoppedNativeAudioCache> create(StoppedAudioCacheLimits limits,
                                                           platform::async::Runtime& runtime);

    // Replaces an entry with the same id; evicts the oldest entries beyond the
    // limits, never the last one.
    Result<void> store(std::uint64_t recording_id, std::vector<std::uint8_t> bytes);
    // A copy; the entry stays. VALIDATION_ERROR "Recorded audio is no longer
    // available. Please dictate again." when absent or expired.
    Result<std::vector<std::uint8_t>> load(std::uint64_t recording_id);
    // Succeeds for an unknown id too; always wakes the reaper.
    void remove(std::uint64_t recording_id);

    void prune_expired();
    // The earliest instant at which an entry expires; none when empty or poisoned.
    std::optional<std::chrono::steady_clock::time_point> next_expiration();
    // The ids held now, unpruned (for tests and logs).
    std::vector<std::uint64_t> ids();

    // LOCK_POISONED "Failed to acquire stopped audio recording cache." once a
    // holder failed while holding it.
    Result<utils::threads::PoisonableMutex<Recordings>::Guard> lock_recordings();

    struct Private {};
    StoppedNativeAudioCache(Private, StoppedAudioCacheLimits limits, platform::async::Runtime& runtime);

private:
    std::chrono::steady_clock::time_point now() const;
    void prune_locked(Recordings& recordings, std::chrono::steady_clock::time_point now) const;
    void enforce_capacity_locked(Recordings& recordings) const;
    void notify_change();

    utils::threads::PoisonableMutex<bool> reaper_started_;
    utils::threads::PoisonableMutex<Recordings> recordings_;
    StoppedAudioCacheLimits limits_;
    platform::async::BroadcastSender<std::uint64_t> changes_{1};
    std::mutex generation_mutex_;
    std::uint64_t generation_ = 0;
    platform::async::Runtime& runtime_;
};

// The reaper: sleeps until the next expiry or a change, prunes, and ends once
// the cache or its change sender is gone.
platform::async::Task<void> run_stopped_audio_reaper(std::weak_ptr<StoppedNativeAudioCache> cache,
                                                     platform::async::BroadcastReceiver<std::uint64_t> changes);

// The one cache of the process (default limits, the global runtime).
std::shared_ptr<StoppedNativeAudioCache> stopped_native_audio_cache();

} // namespace tovalo::commands::media::audio::stopped_audio_cache
