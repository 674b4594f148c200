/*
 * Runs one native recording on a thread of its own, from opening the device to replying with the
 * encoded audio. The starter spawns the worker, waits a bounded time for its readiness message and
 * returns a handle with the control queue and the thread. The worker starts the encoder, then the
 * input stream, reports ready and sleeps on the control queue while the stream's callback feeds
 * the encoder. Teardown has a fixed order: the stream goes first, because its callback holds a
 * clone of the encoder's sender and the encoder cannot join its feeder while that clone lives.
 */
#include "commands/media/audio/native_recording/recording/recording_worker.hpp"

#include "commands/media/audio/native_recording/devices/audio_devices.hpp"
#include "commands/media/audio/native_recording/devices/audio_levels.hpp"
#include "commands/media/audio/native_recording/recording/audio_stream.hpp"
#include "commands/media/audio/native_recording/recording/dictation_audio.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <fmt/format.h>

#include <limits>

namespace tovalo::commands::media::audio::native_recording::recording {

namespace {

using platform::audio::SampleFormat;
using recorder_state::CancelRecording;
using recorder_state::FinishedDictationAudio;
using recorder_state::RecorderControlMessage;
using recorder_state::StopRecording;
using recorder_state::StopReply;

constexpr std::string_view kRecordingWorkerLogTarget = "app::commands::media::audio::native_recording::recording::recording_worker";

// Joins a worker that never became the recording (its result does not
// matter: the start has failed already).
void join_failed_start(const NativeAudioBackend& backend, utils::threads::ThreadHandle worker, std::uint64_t recording_id) {
    (void)recorder_state::join_recording_worker(recording_id, std::move(worker), backend.timings, backend.spawn_thread);
}

// What the worker keeps of a running capture. The callback side shares the statistics, which are
// guarded by their own mutex, and errors from the stream arrive as texts in the queue.
struct Capture {
    std::unique_ptr<platform::audio::InputStream> stream;
    std::shared_ptr<SharedCaptureStats> stats;
    utils::threads::Receiver<std::string> stream_errors;
};

// Decides the reply to a stop request. An overflow, a stream error and an empty capture are looked
// for in that order, and each cancels the encoder; otherwise finish() supplies the bytes.
StopReply finish_recording(Capture& capture, StreamingDictationEncoder& encoder, std::uint32_t device_rate) {
    // No callback runs once the stream is gone, so the statistics are final.
    capture.stream.reset();
    if (encoder.overflowed()) {
        encoder.cancel();
        return std::unexpected(std::string(kOverflowText));
    }
    std::optional<std::string> stream_error;
    // Takes what is waiting without blocking and keeps the last text. An empty queue and a closed
    // one both end the loop.
    while (true) {
        auto [status, text] = capture.stream_errors.try_recv();
        if (status != utils::threads::RecvStatus::Received) break;
        stream_error = std::move(text);
    }
    if (stream_error) {
        encoder.cancel();
        return std::unexpected(std::move(*stream_error));
    }
    CapturedAudioStats stats;
    {
        std::lock_guard lock(capture.stats->mutex);
        stats = capture.stats->stats;
    }
    FinishedDictationAudio audio;
    audio.captured_frames = stats.frames;
    audio.peak = stats.peak;
    // Stopping before any audio arrived is a success with zero frames and no encoded bytes, so
    // ffmpeg's output for an empty input is not looked at.
    if (stats.frames == 0) {
        encoder.cancel();
        return audio;
    }
    auto bytes = encoder.finish();
    if (!bytes) return std::unexpected(bytes.error().to_string());
    audio.bytes = std::move(*bytes);
    // Calculated from the captured frames, not read from the file.
    audio.encoded_frames = encoded_frame_count(stats.frames, device_rate);
    return audio;
}

// The default stands for F32: the worker has turned away formats other than these three before it
// asks.
std::string_view stream_kind(SampleFormat format) {
    switch (format) {
    case SampleFormat::I16: return "i16";
    case SampleFormat::U16: return "u16";
    default: return "f32";
    }
}

} // namespace

// Converts a frame count at the device's rate to 16,000 frames per second, rounded to the nearest.
// Adding half the divisor does the rounding: 5 frames at 48,000 give (80,000 + 24,000) / 48,000 =
// 2, where plain division would give 1.
std::uint64_t encoded_frame_count(std::uint64_t captured_frames, std::uint32_t device_rate) {
    // A rate of 0 would divide by zero, so the count is passed through as it is.
    if (device_rate == 0 || device_rate == 16000) return captured_frames;
    // The product can exceed 64 bits for large counts, so it is formed in 128.
    const unsigned __int128 scaled =
        (static_cast<unsigned __int128>(captured_frames) * 16000u + device_rate / 2) / device_rate;
    // Below 16,000 the count grows, for example doubling at 8,000, and may no longer fit in 64
    // bits; it then stays at the maximum instead of wrapping.
    const auto saturated = scaled > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                              : static_cast<std::uint64_t>(scaled);
    // One frame at 48,000 rounds to 0 but is reported as 1, so captured audio does not look empty.
    // A count of 0 would become 1 as well, which is why finish_recording() handles that case
    // before calling.
    return std::max<std::uint64_t>(saturated, 1);
}

void run_recording_worker(const std::shared_ptr<platform::shell::AppHandle>& app, const NativeAudioBackend& backend,
                          std::uint64_t recording_id, const std::string& device_id,
                          utils::threads::Receiver<RecorderControlMessage> control,
                          utils::threads::Sender<ReadinessMessage> ready) {
    // The send result is ignored: if the starter has stopped waiting, there is nobody left to
    // tell.
    auto report = [&ready](std::string text) { (void)ready.try_send(std::unexpected(std::move(text))); };

    // The starter hands over just the id, so the worker looks the device up again and opens it on
    // its own thread.
    auto device = devices::resolve_capture_input_device_by_id(*backend.host, device_id);
    if (!device) return report(device.error());
    auto described = (*device)->name();
    // The name serves messages and the readiness report, so failing to get it does not stop the
    // recording.
    const std::string device_name = described ? *described : std::string("Unknown Input Device");
    auto config = (*device)->default_input_config();
    if (!config) return report(fmt::format("Failed to load default input config for '{}': {}", device_name, config.error()));
    // The encoder requires at least one channel, so a reported 0 is raised to 1.
    const std::uint16_t channels = std::max<std::uint16_t>(config->channels, 1);

    recording::EncoderSettings encoder_settings = backend.encoder;
    // The feeder thread is created by the same spawner as the worker, replacing whatever the
    // encoder settings carried.
    encoder_settings.spawn_thread = backend.spawn_thread;
    // Started before the stream exists so that the first callback already has a queue to send to.
    auto started = StreamingDictationEncoder::start(recording_id, config->sample_rate, channels, encoder_settings);
    if (!started) return report(started.error().to_string());
    StreamingDictationEncoder encoder = std::move(*started);

    // Declared after the encoder and so destroyed before it. If the function is left early, the
    // stream and its sender clone are gone by the time the encoder's destructor waits for the
    // feeder.
    Capture capture;
    capture.stats = std::make_shared<SharedCaptureStats>();
    devices::AudioLevelEmitter levels(app, recording_id, backend.spawn_thread);
    auto [error_sender, error_receiver] = utils::threads::channel<std::string>(1);
    capture.stream_errors = std::move(error_receiver);

    const SampleFormat format = config->sample_format;
    if (format != SampleFormat::I16 && format != SampleFormat::U16 && format != SampleFormat::F32) {
        // Cancelling before the report means that the encoder has been shut down by the time the
        // starter learns of the failure.
        encoder.cancel();
        return report(fmt::format("Unsupported input audio sample format: {}", platform::audio::sample_format_name(format)));
    }
    platform::audio::StreamConfig stream_config = *config;
    // The sink holds the sender clone and is moved into the callback, so the worker keeps no
    // reference. One left here would survive the reset of the stream and keep the feeder waiting.
    auto sink = std::make_shared<AudioCaptureSink>(encoder.sender(), std::move(levels), capture.stats, channels);
    auto stream = (*device)->build_input_stream(stream_config, capture_callback(std::move(sink)),
                                                input_stream_error_handler(std::move(error_sender)));
    if (!stream) {
        encoder.cancel();
        return report(fmt::format("Failed to build {} input stream: {}", stream_kind(format), stream.error()));
    }
    capture.stream = std::move(*stream);
    // The built stream already owns the callback, so it must be dropped before cancel() joins the
    // feeder.
    if (auto played = capture.stream->play(); !played) {
        capture.stream.reset();
        encoder.cancel();
        return report(fmt::format("Failed to start native audio input stream for '{}': {}", device_name, played.error()));
    }

    // Capture is running by now. The queue has no size limit, so a refused send means that the
    // starter closed its end.
    if (ready.try_send(RecordingWorkerReady{device_name, config->sample_rate, config->channels}) !=
        utils::threads::SendStatus::Sent) {
        // The starter gave up waiting: nothing may outlive it.
        capture.stream.reset();
        encoder.cancel();
        return;
    }
    ready.reset();

    // Sleeps here for the length of the recording. An empty result means that the control senders
    // are gone; this is treated as a cancel, so a dropped handle does not leave the microphone
    // open.
    auto message = control.recv();
    if (!message || std::holds_alternative<CancelRecording>(*message)) {
        capture.stream.reset();
        encoder.cancel();
        return;
    }
    // The reply is sent after the encoder is done, so whoever asked for the stop waits through
    // ffmpeg's exit as well.
    auto reply = finish_recording(capture, encoder, config->sample_rate);
    (void)std::get<StopRecording>(*message).reply.try_send(std::move(reply));
}

// Returns once the stream is playing or the start has failed. On failure after the spawn the
// worker is passed to join_failed_start(), so no thread handle is left behind.
Result<StartedNativeRecording> start_native_audio_recording_worker(std::shared_ptr<platform::shell::AppHandle> app,
                                                                   const std::optional<std::string>& device_id,
                                                                   std::uint64_t recording_id) {
    const NativeAudioBackend backend = native_audio_backend(*app);
    auto device = TRY(devices::resolve_input_device(*backend.host, device_id));

    // Both queues are unbounded, so a message is not refused for lack of room, just when the other
    // end has closed.
    auto [control_sender, control_receiver] = utils::threads::channel<RecorderControlMessage>(utils::threads::kUnbounded);
    auto [ready_sender, ready_receiver] = utils::threads::channel<ReadinessMessage>(utils::threads::kUnbounded);
    // The closure holds its own copies of the backend and the id, since the worker outlives this
    // call.
    auto worker = backend.spawn_thread(
        fmt::format("nar-{}", recording_id),
        [app, backend, recording_id, device_id = device.id, control = std::move(control_receiver),
         ready = std::move(ready_sender)]() mutable {
            run_recording_worker(app, backend, recording_id, device_id, std::move(control), std::move(ready));
        });
    if (!worker)
        return Err(AppError::internal_error(fmt::format("Failed to spawn native audio recording worker: {}", worker.error())));

    auto [status, message] = ready_receiver.recv_for(backend.startup_bound);
    // Closing the queue and sending a cancel cover two cases. A worker that reports after the
    // close sees its send fail; one that reported just before it had a successful send, waits on
    // the control queue and finds the cancel there.
    if (status != utils::threads::RecvStatus::Received) {
        // A worker that becomes ready from now on finds nobody listening and
        // tears its capture down itself.
        ready_receiver.close();
        (void)control_sender.try_send(CancelRecording{});
        join_failed_start(backend, std::move(*worker), recording_id);
        return Err(AppError::internal_error(
            fmt::format("Timed out waiting for native audio recorder startup: {}",
                        status == utils::threads::RecvStatus::TimedOut ? "timed out waiting on channel"
                                                                       : "channel is empty and sending half is closed")));
    }
    // The worker sends an error as its last step, so the join has little left to wait for.
    if (!*message) {
        join_failed_start(backend, std::move(*worker), recording_id);
        return Err(AppError::internal_error(fmt::format("Failed to start native audio recorder: {}", message->error())));
    }
    const RecordingWorkerReady& ready = **message;

    StartedNativeRecording started;
    started.handle.control = std::move(control_sender);
    started.handle.device_id = device.id;
    started.handle.device_name = ready.device_name;
    // Taken when the readiness message arrives, slightly after the stream began to play, so it is
    // not the exact time of the first sample.
    started.handle.started_at = std::chrono::steady_clock::now();
    started.handle.recording_id = recording_id;
    // From here the caller owns the thread and must end it through the control queue; dropping the
    // last control sender cancels the recording.
    started.handle.worker = std::move(*worker);
    started.handle.sample_rate = ready.sample_rate;
    started.response = {recording_id, device.id, ready.device_name, ready.sample_rate, ready.channels, 16};
    return started;
}

} // namespace tovalo::commands::media::audio::native_recording::recording
