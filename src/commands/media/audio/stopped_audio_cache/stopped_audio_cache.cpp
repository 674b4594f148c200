/*
 * Keeps finished recordings in a mutex-guarded map and hands out copies until they expire, are
 * evicted or are removed. Storing and loading prune expired entries themselves, so a late reaper
 * does not let an expired one be served. The first store spawns the reaper, a coroutine that
 * sleeps until the earliest expiry or until a change is broadcast. Storing and removing broadcast
 * only after the map's guard is released, and the reaper then works out its deadline again. The
 * free functions at the end apply these operations to one process-wide cache.
 */
#include "commands/media/audio/stopped_audio_cache/cache.hpp"

#include <algorithm>
#include <tuple>

namespace tovalo::commands::media::audio::stopped_audio_cache {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPoisonedText = "Failed to acquire stopped audio recording cache.";
constexpr std::string_view kUnavailableText = "Recorded audio is no longer available. Please dictate again.";

} // namespace

std::shared_ptr<StoppedNativeAudioCache> StoppedNativeAudioCache::create(StoppedAudioCacheLimits limits,
                                                                         platform::async::Runtime& runtime) {
    // Shared ownership is required: store calls weak_from_this, which yields an empty pointer for
    // an object that no shared_ptr owns, and the reaper would then end at once.
    return std::make_shared<StoppedNativeAudioCache>(Private{}, limits, runtime);
}

StoppedNativeAudioCache::StoppedNativeAudioCache(Private, StoppedAudioCacheLimits limits,
                                                 platform::async::Runtime& runtime)
    : limits_(limits), runtime_(runtime) {}

Clock::time_point StoppedNativeAudioCache::now() const { return runtime_.clock().monotonic_now(); }

Result<utils::threads::PoisonableMutex<StoppedNativeAudioCache::Recordings>::Guard>
StoppedNativeAudioCache::lock_recordings() {
    auto guard = recordings_.lock();
    if (!guard) return Err(AppError::lock_poisoned(std::string(kPoisonedText)));
    return std::move(*guard);
}

// The caller holds the map's lock and passes the instant to measure against.
void StoppedNativeAudioCache::prune_locked(Recordings& recordings, Clock::time_point now) const {
    std::erase_if(recordings, [&](const auto& entry) {
        // A clock that reads earlier than the store counts as no time at all.
        const auto age = std::max(now - entry.second.stored_at, Clock::duration::zero());
        return age > limits_.time_to_live;
    });
}

// The caller holds the map's lock. With the default limits, 40 MiB followed by 30 MiB drops the
// older 40 MiB, while a single recording of 70 MiB stays, because the loop needs at least two
// entries. The byte total is summed afresh for each test, so it follows every erasure.
void StoppedNativeAudioCache::enforce_capacity_locked(Recordings& recordings) const {
    auto total = [&] {
        std::uint64_t sum = 0;
        for (const auto& [id, recording] : recordings) sum += recording.bytes.size();
        return sum;
    };
    while (recordings.size() >= 2 && (recordings.size() > limits_.max_entries || total() > limits_.max_bytes)) {
        auto oldest = std::min_element(recordings.begin(), recordings.end(), [](const auto& a, const auto& b) {
            // Entries stored at the same instant are ordered by id, so the choice does not depend
            // on the hash map's iteration order.
            return std::tie(a.second.stored_at, a.first) < std::tie(b.second.stored_at, b.first);
        });
        recordings.erase(oldest);
    }
}

void StoppedNativeAudioCache::notify_change() {
    // The lock covers both the increment and the send, so generations go out in rising order when
    // several threads report changes.
    std::lock_guard lock(generation_mutex_);
    changes_.send(++generation_);
}

Result<void> StoppedNativeAudioCache::store(std::uint64_t recording_id, std::vector<std::uint8_t> bytes) {
    {
        auto recordings = TRY(lock_recordings());
        // One reading, taken under the lock, serves both the pruning and the new entry's age.
        const auto stored_at = now();
        prune_locked(*recordings, stored_at);
        (*recordings)[recording_id] = StoppedNativeAudioRecording{std::move(bytes), stored_at};
        enforce_capacity_locked(*recordings);
    }
    {
        // The flag is tested and set under its own lock, so two first stores at the same time
        // start one reaper between them. The receiver is subscribed here, before the notification
        // below is sent.
        auto started = reaper_started_.lock_ignoring_poison();
        if (!*started) {
            *started = true;
            platform::async::spawn(runtime_, run_stopped_audio_reaper(weak_from_this(), changes_.subscribe()));
        }
    }
    notify_change();
    return {};
}

Result<std::vector<std::uint8_t>> StoppedNativeAudioCache::load(std::uint64_t recording_id) {
    auto recordings = TRY(lock_recordings());
    prune_locked(*recordings, now());
    auto found = recordings->find(recording_id);
    if (found == recordings->end()) return Err(AppError::validation_error(std::string(kUnavailableText)));
    // The copy is made while the guard is still held, so a concurrent removal cannot free the
    // bytes midway.
    return found->second.bytes;
}

void StoppedNativeAudioCache::remove(std::uint64_t recording_id) {
    // A poisoned map is left as it is without an error, and the change is announced all the same.
    if (auto recordings = recordings_.lock()) (*recordings)->erase(recording_id);
    notify_change();
}

void StoppedNativeAudioCache::prune_expired() {
    if (auto recordings = recordings_.lock()) prune_locked(**recordings, now());
}

std::optional<Clock::time_point> StoppedNativeAudioCache::next_expiration() {
    auto recordings = recordings_.lock();
    if (!recordings || (*recordings)->empty()) return std::nullopt;
    auto earliest = Clock::time_point::max();
    for (const auto& [id, recording] : **recordings) earliest = std::min(earliest, recording.stored_at);
    // All entries share one time to live, so the one stored first expires first: stores at 0 s and
    // 30 s give 600 s. The empty map has already returned above; adding to the maximum time point
    // would overflow.
    return earliest + limits_.time_to_live;
}

std::vector<std::uint64_t> StoppedNativeAudioCache::ids() {
    std::vector<std::uint64_t> out;
    if (auto recordings = recordings_.lock())
        for (const auto& [id, recording] : **recordings) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
}

platform::async::Task<void> run_stopped_audio_reaper(std::weak_ptr<StoppedNativeAudioCache> cache,
                                                     platform::async::BroadcastReceiver<std::uint64_t> changes) {
    using platform::async::BroadcastError;
    using platform::async::Closed;
    for (;;) {
        std::optional<Clock::time_point> deadline;
        {
            // The strong pointer lives only in this block. Held across the waits below, it would
            // keep the cache alive for as long as the reaper sleeps.
            auto held = cache.lock();
            if (!held) co_return;
            deadline = held->next_expiration();
        }
        if (!deadline) {
            auto change = co_await changes.recv();
            // An error other than Closed counts as a change too: the loop reads the map again, so
            // the generation number received is not needed.
            if (!change && std::holds_alternative<Closed>(change.error())) co_return;
            continue;
        }
        // An entry expires once it is strictly older than its time to live.
        // The wait ends at that instant, however late it starts: a clock moved
        // on meanwhile must not push the expiry back by as much.
        auto change = co_await platform::async::timeout_at(*deadline + Clock::duration(1), changes.recv());
        // The outer result tells whether something arrived before the deadline, the inner one what
        // the channel delivered. Without an outer value the deadline has passed, and the pruning
        // below follows.
        if (change) {
            if (!*change && std::holds_alternative<Closed>(change->error())) co_return;
            continue;
        }
        auto held = cache.lock();
        if (!held) co_return;
        held->prune_expired();
    }
}

std::shared_ptr<StoppedNativeAudioCache> stopped_native_audio_cache() {
    // A function-local static is built on the first call, and the language makes concurrent first
    // calls wait for that one construction.
    static const auto cache = StoppedNativeAudioCache::create({}, platform::async::Runtime::global());
    return cache;
}

Result<void> store_stopped_native_audio(std::uint64_t recording_id, std::vector<std::uint8_t> bytes) {
    return stopped_native_audio_cache()->store(recording_id, std::move(bytes));
}

Result<std::vector<std::uint8_t>> load_stopped_native_audio(std::uint64_t recording_id) {
    return stopped_native_audio_cache()->load(recording_id);
}

void remove_stopped_native_audio(std::uint64_t recording_id) { stopped_native_audio_cache()->remove(recording_id); }

} // namespace tovalo::commands::media::audio::stopped_audio_cache
