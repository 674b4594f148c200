/*
 * Guards the single recorder slot and ends worker threads without making a command wait forever.
 * Joining has no time limit, so a detached helper does it, then clears the slot, then reports;
 * join_recording_worker waits for that report only up to a bound. The helper needs the recorder
 * lock before it can report, so a caller must not hold the guard while waiting. Handles put back
 * while a worker winds down carry the shutting_down mark, by which the helper finds them.
 */
#include "commands/media/audio/native_recording/recorder_state.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <thread>

namespace tovalo::commands::media::audio::native_recording::recorder_state {

namespace {

constexpr std::string_view kTarget = "app::commands::media::audio::native_recording::recording::recorder_state";

// Never destroyed, so that a join helper still running at exit finds it.
utils::threads::PoisonableMutex<NativeAudioRecorder>*& recorder_slot_pointer() {
    static auto* slot = new utils::threads::PoisonableMutex<NativeAudioRecorder>();
    // Returns the pointer by reference so that the test reset can exchange the recorder behind it.
    return slot;
}

utils::threads::PoisonableMutex<NativeAudioRecorder>* recorder_slot() { return recorder_slot_pointer(); }

void restore_if_empty(ActiveNativeRecordingHandle handle) {
    auto guard = lock_native_audio_recorder();
    if (!guard) return;
    // The slot was empty while the caller held the handle, so another recording may have been
    // installed since. That one is never overwritten.
    if (!(*guard)->active) (*guard)->active.emplace(std::move(handle));
}

} // namespace

Result<std::uint64_t> NativeAudioRecorder::reserve_start() {
    if (starting_id || active) return Err(AppError::conflict(std::string(kRecordingInProgressText)));
    // Tested before counting up, since an unsigned increment would wrap to 0 and ids could repeat.
    // The first id handed out is 1.
    if (last_recording_id == std::numeric_limits<std::uint64_t>::max())
        return Err(AppError::internal_error("Audio recording id overflow."));
    ++last_recording_id;
    starting_id = last_recording_id;
    return last_recording_id;
}

Result<RecorderGuard> lock_native_audio_recorder() {
    auto guard = recorder_slot()->lock();
    if (!guard) return Err(AppError::lock_poisoned("Failed to acquire native audio recorder state lock."));
    return std::move(*guard);
}

void restore_active_recording_if_empty(ActiveNativeRecordingHandle handle) { restore_if_empty(std::move(handle)); }

void restore_shutting_down_recording_if_empty(ActiveNativeRecordingHandle handle) {
    // The mark has to be set before the handle is visible in the slot: the clearing step skips
    // unmarked handles, so one restored without it would stay there.
    handle.shutting_down = true;
    handle.worker.reset();
    restore_if_empty(std::move(handle));
}

Result<utils::threads::Receiver<JoinReport>> spawn_recording_worker_join_cleanup(
    std::uint64_t recording_id, utils::threads::ThreadHandle worker, const RecorderTimings& timings,
    const utils::threads::ThreadSpawner& spawn_thread) {
    // The single report fits the one slot, so the helper finishes even if its receiver has given
    // up or was dropped.
    auto [report, reports] = utils::threads::channel<JoinReport>(1);
    auto helper = spawn_thread(
        "nar-join", [recording_id, worker = std::move(worker), timings, report = std::move(report)]() mutable {
            const bool ended_normally = worker.join();
            clear_shutting_down_recording_after_join(recording_id, timings);
            if (ended_normally) (void)report.try_send(JoinReport{});
            else (void)report.try_send(std::unexpected(std::string(kWorkerPanickedText)));
        });
    if (!helper)
        return Err(AppError::internal_error(
            fmt::format("Failed to spawn native audio recording join helper: {}", helper.error())));
    helper->detach();
    return std::move(reports);
}

Result<bool> join_recording_worker(std::uint64_t recording_id, std::optional<utils::threads::ThreadHandle> worker,
                                   const RecorderTimings& timings, const utils::threads::ThreadSpawner& spawn_thread) {
    // A worker that was already taken out, or never valid, counts as ended, so no helper is
    // started.
    if (!worker || !worker->valid()) return false;
    auto reports = TRY(spawn_recording_worker_join_cleanup(recording_id, std::move(*worker), timings, spawn_thread));
    auto [status, report] = reports.recv_for(timings.join_bound);
    switch (status) {
    case utils::threads::RecvStatus::Received:
        if (!*report) return Err(AppError::internal_error(report->error()));
        return false;
    case utils::threads::RecvStatus::TimedOut:
        LOG_WARN(kTarget, "Native audio recording worker {} is still shutting down", recording_id);
        // The receiver goes away here; the helper keeps joining, and its later report is simply
        // discarded.
        return true;
    default: return Err(AppError::internal_error("Native audio recording join helper exited without a result."));
    }
}

void clear_shutting_down_recording_after_join(std::uint64_t recording_id, const RecorderTimings& timings) {
    for (int attempt = 1; attempt <= timings.clear_attempts; ++attempt) {
        {
            auto guard = lock_native_audio_recorder();
            if (!guard) return;
            auto& active = (*guard)->active;
            // Id and mark must both match, so a newer recording in the slot is left alone.
            if (active && active->recording_id == recording_id && active->shutting_down) {
                active.reset();
                return;
            }
        }
        // With the defaults, 20 looks and 19 pauses of 100 ms take about 1.9 s. A normal stop has
        // emptied the slot and so goes through all of them before the report, which means the
        // total must stay below the join bound of 5 s.
        if (attempt < timings.clear_attempts) std::this_thread::sleep_for(timings.clear_pause);
    }
}

#ifdef TOVALO_TEST_SEAMS
void reset_native_audio_recorder_for_tests() {
    // The old recorder is destroyed at once, so no guard on it and no running helper may remain
    // from an earlier test.
    delete std::exchange(recorder_slot_pointer(), new utils::threads::PoisonableMutex<NativeAudioRecorder>());
}
#endif

} // namespace tovalo::commands::media::audio::native_recording::recorder_state
