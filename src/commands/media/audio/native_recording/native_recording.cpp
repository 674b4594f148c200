/*
 * Runs the three recording commands against the one process-wide recorder slot. Start reserves an
 * id under the lock, brings the worker up without it, then locks again to install the handle. Stop
 * and cancel move the handle out of the slot, signal the worker over its control channel and leave
 * the unbounded join to a helper thread. While a worker may still be running, its handle goes back
 * marked as shutting down, which makes new starts fail with a conflict until the helper clears it.
 */
#include "commands/media/audio/native_recording/native_recording.hpp"

#include "commands/media/audio/native_recording/backend.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/app_handle.hpp"

#include <fmt/format.h>

namespace tovalo::commands::media::audio::native_recording {

namespace {

using recorder_state::ActiveNativeRecordingHandle;
using recorder_state::lock_native_audio_recorder;
using recorder_state::StopReply;

constexpr std::string_view kNothingActiveText = "No active audio recording is in progress.";

AppError recording_in_progress() { return AppError::conflict(std::string(recorder_state::kRecordingInProgressText)); }

// A worker that came up after its start lost the slot: told to cancel and
// joined (the result does not matter), then its handle is dropped.
void cancel_new_worker(ActiveNativeRecordingHandle handle, const NativeAudioBackend& backend) {
    (void)handle.control.try_send(recorder_state::CancelRecording{});
    (void)recorder_state::join_recording_worker(handle.recording_id, std::move(handle.worker), backend.timings,
                                                backend.spawn_thread);
}

// The slot's recording, which the caller owns from now on.
Result<ActiveNativeRecordingHandle> take_active_recording() {
    // Check and removal happen under one guard, so of two simultaneous stop or cancel calls only
    // one gets the handle and the other reports that nothing is active.
    auto recorder = TRY(lock_native_audio_recorder());
    if (!recorder->active) return Err(AppError::conflict(std::string(kNothingActiveText)));
    ActiveNativeRecordingHandle handle = std::move(*recorder->active);
    // Moving out of an optional leaves it engaged; without the reset the slot would go on looking
    // occupied by an emptied handle.
    recorder->active.reset();
    return handle;
}

std::optional<utils::threads::ThreadHandle> take_worker(ActiveNativeRecordingHandle& handle) {
    std::optional<utils::threads::ThreadHandle> worker = std::move(handle.worker);
    // As with the slot, the moved-from optional must be reset, or the handle would still claim to
    // have a worker. An invalid thread handle is returned as no worker, so callers test just one
    // thing.
    handle.worker.reset();
    if (worker && !worker->valid()) worker.reset();
    return worker;
}

std::string_view recv_failure_reason(utils::threads::RecvStatus status) {
    return status == utils::threads::RecvStatus::TimedOut ? "timed out waiting on channel"
                                                          : "channel is empty and sending half is closed";
}

} // namespace

std::string to_json_text(const NativeAudioRecordingStartResponse& response) {
    platform::json::OrderedJson out = platform::json::OrderedJson::object();
    // OrderedJson keeps insertion order, so the order of these assignments is the order of the
    // fields in the text.
    out["recordingId"] = response.recording_id;
    out["deviceId"] = response.device_id;
    out["deviceName"] = response.device_name;
    out["sampleRate"] = response.sample_rate;
    out["channels"] = response.channels;
    out["bitsPerSample"] = response.bits_per_sample;
    return platform::json::dump(out);
}

Result<NativeAudioRecordingStartResponse> start_native_audio_recording(std::shared_ptr<platform::shell::AppHandle> app,
                                                                       const std::optional<std::string>& device_id) {
    const NativeAudioBackend backend = native_audio_backend(*app);
    std::uint64_t recording_id = 0;
    {
        // The guard lives only in this block. While the worker comes up, starting_id alone keeps
        // other starts out; stop and cancel find no active handle and return a conflict.
        auto recorder = TRY(lock_native_audio_recorder());
        if (recorder->starting_id || recorder->active) return Err(recording_in_progress());
        recording_id = TRY(recorder->reserve_start());
    }

    auto started = recording::start_native_audio_recording_worker(app, device_id, recording_id);
    if (!started) {
        // Withdraws the reservation only if it is still this start's own. A failing lock is passed
        // over here, so the caller gets the worker's start error and not the lock's.
        if (auto recorder = lock_native_audio_recorder(); recorder && (*recorder)->starting_id == recording_id)
            (*recorder)->starting_id.reset();
        return Err(std::move(started.error()));
    }

    // Carries the decision out of the locked block. Cancelling a worker waits for the join helper,
    // and the helper takes the same lock before it reports, so waiting under the guard would run
    // into the join bound.
    bool installed = false;
    {
        auto recorder = lock_native_audio_recorder();
        if (!recorder) {
            cancel_new_worker(std::move(started->handle), backend);
            return Err(std::move(recorder.error()));
        }
        // The handle goes in only if the reservation still stands and the slot is empty. Both
        // fields change under one guard, so no other start can see the recorder as idle in
        // between.
        if ((*recorder)->starting_id == recording_id && !(*recorder)->active) {
            (*recorder)->active.emplace(std::move(started->handle));
            (*recorder)->starting_id.reset();
            installed = true;
        }
    }
    if (installed) return std::move(started->response);
    cancel_new_worker(std::move(started->handle), backend);
    return Err(recording_in_progress());
}

Result<NativeAudioRecordingStopResponse> stop_native_audio_recording(const platform::shell::AppHandle& app) {
    const NativeAudioBackend backend = native_audio_backend(app);
    ActiveNativeRecordingHandle handle = TRY(take_active_recording());
    const std::uint64_t recording_id = handle.recording_id;

    // Room for one reply lets the worker leave its answer without this thread having to be
    // receiving at that moment.
    auto [reply_sender, replies] = utils::threads::channel<StopReply>(1);
    if (handle.control.try_send(recorder_state::StopRecording{std::move(reply_sender)}) !=
        utils::threads::SendStatus::Sent) {
        (void)recorder_state::join_recording_worker(recording_id, take_worker(handle), backend.timings,
                                                    backend.spawn_thread);
        return Err(AppError::internal_error("Failed to signal recording worker to stop: sending on a closed channel"));
    }

    auto [status, reply] = replies.recv_for(backend.timings.stop_reply_bound);
    if (status != utils::threads::RecvStatus::Received) {
        // Nobody waits for this helper: it frees the slot once the worker ends.
        if (auto worker = take_worker(handle))
            (void)recorder_state::spawn_recording_worker_join_cleanup(recording_id, std::move(*worker), backend.timings,
                                                                      backend.spawn_thread);
        // Puts the handle back so that the slot stays taken while the worker runs on. The helper
        // may already have looked and found the slot empty, which is why its clearing step tries
        // several times.
        recorder_state::restore_shutting_down_recording_if_empty(std::move(handle));
        return Err(AppError::internal_error(
            fmt::format("Timed out waiting for recording worker stop result: {}", recv_failure_reason(status))));
    }
    // Two layers of failure: the status above says whether an answer came, this one whether the
    // answer is audio or an error text. On an error the handle is dropped, and with it the control
    // channel.
    if (!*reply) return Err(AppError::internal_error(std::move(reply->error())));

    const bool still_shutting_down =
        TRY(recorder_state::join_recording_worker(recording_id, take_worker(handle), backend.timings, backend.spawn_thread));
    // Even with the audio already received, the stop fails here, and that audio is dropped with
    // the reply.
    if (still_shutting_down) {
        recorder_state::restore_shutting_down_recording_if_empty(std::move(handle));
        return Err(AppError::internal_error("Timed out waiting for native audio recording worker shutdown."));
    }
    // Silence still counts as captured frames, so this catches only a stream that delivered no
    // whole frame.
    if ((*reply)->captured_frames == 0)
        return Err(AppError::validation_error(
            "No audio was captured. Ensure microphone access is granted and input is available."));
    return recording::build_stopped_audio_response(std::move(handle), std::move(**reply));
}

Result<void> cancel_native_audio_recording(const platform::shell::AppHandle& app) {
    const NativeAudioBackend backend = native_audio_backend(app);
    ActiveNativeRecordingHandle handle = TRY(take_active_recording());
    // The handle has to be taken out before it can be inspected, so a refused cancel puts it back.
    // Its shutting_down mark is left as it was, because a running helper recognises the slot by
    // it.
    if (handle.shutting_down || !handle.worker || !handle.worker->valid()) {
        recorder_state::restore_active_recording_if_empty(std::move(handle));
        return Err(AppError::conflict("Native audio recording is already shutting down."));
    }
    (void)handle.control.try_send(recorder_state::CancelRecording{});
    // The check above guarantees a valid worker, which the dereference below relies on. The worker
    // must leave the handle before the restore, which resets whatever is still in it.
    auto worker = take_worker(handle);
    // The report is not awaited: the command returns at once and the helper
    // frees the slot once the worker has ended.
    TRY(recorder_state::spawn_recording_worker_join_cleanup(handle.recording_id, std::move(*worker), backend.timings,
                                                            backend.spawn_thread));
    recorder_state::restore_shutting_down_recording_if_empty(std::move(handle));
    return {};
}

} // namespace tovalo::commands::media::audio::native_recording
