// The process-wide recorder: one recording at a time, what it keeps of that
// recording, how the commands talk to its worker thread, and the helper that
// joins a finishing worker and frees the slot.
#pragma once

#include "error/app_error.hpp"

#include "utils/threads/channel.hpp"
#include "utils/threads/poisonable_mutex.hpp"
#include "utils/threads/thread.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// The bounds of the recorder's waits; tests shorten them.
struct RecorderTimings {
    std::chrono::steady_clock::duration stop_reply_bound = std::chrono::seconds(1800);
    std::chrono::steady_clock::duration join_bound = std::chrono::seconds(5);
    int clear_attempts = 20;
    std::chrono::steady_clock::duration clear_pause = std::chrono::milliseconds(100);
};

// idle: neither field; starting: starting_id; recording: an unmarked handle;
// shutting down: a handle marked shutting_down (its worker taken out).
struct NativeAudioRecorder {
    std::optional<std::uint64_t> starting_id;
    std::optional<ActiveNativeRecordingHandle> active;
    std::uint64_t last_recording_id = 0;

    // Hands out the next id and marks it starting. CONFLICT while a start is
    // reserved or a recording holds the slot.
    Result<std::uint64_t> reserve_start();
};

inline constexpr std::string_view kRecordingInProgressText = "An audio recording is already in progress.";
inline constexpr std::string_view kWorkerPanickedText = "Native audio recording worker panicked while shutting down.";

using RecorderGuard = utils::threads::PoisonableMutex<NativeAudioRecorder>::Guard;

// LOCK_POISONED "Failed to acquire native audio recorder state lock." once a
// holder failed while holding it, for good.
Result<RecorderGuard> lock_native_audio_recorder();

#ifdef TOVALO_TEST_SEAMS
// A fresh, unpoisoned recorder, as a new process has: tests run in any order
// in one process, and some poison the recorder or count its ids on purpose.
void reset_native_audio_recorder_for_tests();
#endif

// Puts the handle back when the slot is empty, else (or when the lock fails)
// drops it: its control channel closes and its worker is detached.
void restore_active_recording_if_empty(ActiveNativeRecordingHandle handle);
// The same, marked shutting down and without its worker.
void restore_shutting_down_recording_if_empty(ActiveNativeRecordingHandle handle);

// Success, or the text of a worker that ended abnormally.
using JoinReport = std::expected<void, std::string>;

// Starts the join helper: it joins the worker without a bound, clears this
// recording's shutting-down slot, then sends one report. Nobody joins the
// helper itself.
Result<utils::threads::Receiver<JoinReport>> spawn_recording_worker_join_cleanup(
    std::uint64_t recording_id, utils::threads::ThreadHandle worker, const RecorderTimings& timings,
    const utils::threads::ThreadSpawner& spawn_thread);

// True when the worker is still shutting down after the join bound (the
// helper goes on in the background); no worker: false at once.
Result<bool> join_recording_worker(std::uint64_t recording_id, std::optional<utils::threads::ThreadHandle> worker,
                                   const RecorderTimings& timings, const utils::threads::ThreadSpawner& spawn_thread);

// Frees the slot of this recording once it is marked shutting down; a stop or
// cancel may put the handle back only after the worker ended, so an empty or
// unmarked slot is looked at again, up to the timings' attempts.
void clear_shutting_down_recording_after_join(std::uint64_t recording_id, const RecorderTimings& timings);

} // namespace tovalo::commands::media::audio::native_recording::recorder_state
