/*
 * Runs the recording worker from start to teardown against a fake audio host and a fake ffmpeg. A
 * start looks up the device, spawns the worker and waits for its report; the host then plays the
 * device's blocks into the stream until a stop, a cancel or a closed control channel ends it.
 * Tests steer this through one shared backend, changed before the start it should affect. They
 * wait until the blocks are delivered before they stop, since an earlier stop could miss frames,
 * and afterwards check that no stream, file or process remains.
 */
#include "commands/media/audio/native_recording/recording/recording_worker.hpp"

#include "commands/media/audio/native_recording/devices/audio_levels.hpp"
#include "commands/media/audio/native_recording/recording/encoder_fixture.hpp"
#include "support/fake_audio_host.hpp"
#include "support/hang_guard.hpp"
#include "support/recording_app_handle.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <thread>

namespace tovalo::commands::media::audio::native_recording::recording {
namespace {

using namespace std::chrono_literals;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;
using recorder_state::ActiveNativeRecordingHandle;
using recorder_state::CancelRecording;
using recorder_state::StopRecording;
using recorder_state::StopReply;
using testing::FakeAudioHost;
using testing::FakeBlock;
using testing::FakeDevice;

// The config lists channels, sample rate and format in that order. Name and config can each hold
// an error instead of a value, which the failure tests use to break one step of a start.
FakeDevice mic(StreamConfig config, std::vector<FakeBlock> blocks = {}) {
    FakeDevice d;
    d.id = "mic-1";
    d.name = std::string("Desk Mic");
    d.config = config;
    d.blocks = std::move(blocks);
    return d;
}

// Each block comes from the same call, so the wave is not carried on from one to the next; only
// frame counts and the peak are meant to be checked. Ten blocks of 4800 frames are one second at
// 48 kHz.
std::vector<FakeBlock> sine_blocks(std::size_t count, std::size_t frames, std::uint16_t channels = 1) {
    std::vector<FakeBlock> blocks;
    for (std::size_t i = 0; i < count; ++i) blocks.push_back(testing::sine_i16_block(frames, channels, 48000, 440));
    return blocks;
}

// The start function is given only the app, and finds the host, encoder settings and thread
// spawner through the backend registered with it. The test keeps a pointer to that same backend,
// so what it changes applies to the next start. The fixture's base holds the temp folder and
// TMPDIR, which therefore outlive everything declared here.
struct WorkerTest : EncoderFixture {
    std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>(dir.path() / "app");
    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
    std::shared_ptr<NativeAudioBackend> backend = std::make_shared<NativeAudioBackend>();

    void SetUp() override {
        backend->host = host;
        // fake() also sets the environment variable that the child process reads, so a test that
        // calls it again replaces these options for later starts.
        backend->encoder = fake("--fake-output");
        // A failed start joins its worker through the join helper, whose
        // clearing attempts would otherwise take two seconds.
        backend->timings.clear_attempts = 2;
        backend->timings.clear_pause = 1ms;
        app->manage(backend);
    }

    // Replaces the whole device list, so this device is both the default one and the one found by
    // its id.
    void use(FakeDevice device) { host->set_devices({std::move(device)}); }

    // Sends a stop with a one-place reply channel and waits for the answer. A worker that stays
    // silent, or drops the channel without replying, gives the error "no reply", so the test fails
    // with a message and does not hang.
    static StopReply stop(ActiveNativeRecordingHandle& handle) {
        auto [reply, replies] = utils::threads::channel<StopReply>(1);
        EXPECT_EQ(handle.control.try_send(StopRecording{std::move(reply)}), utils::threads::SendStatus::Sent);
        auto [status, answer] = replies.recv_for(tovalo::testing::kHangGuard);
        if (status != utils::threads::RecvStatus::Received) return std::unexpected(std::string("no reply"));
        return std::move(*answer);
    }

    // The worker ended, and with it every stream, encoder and file.
    void expect_all_gone(ActiveNativeRecordingHandle& handle) {
        // The bounded wait comes first because join() alone could block forever on a stuck worker.
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(handle.worker && handle.worker->wait_for(tovalo::testing::kHangGuard)) << "the worker still runs";
        EXPECT_TRUE(handle.worker->join());
        expect_nothing_left();
    }
    void expect_nothing_left() {
        EXPECT_EQ(host->live_streams(), 0);
        EXPECT_TRUE(dictation_files().empty());
        // A start that failed before its encoder never ran ffmpeg; expect_ffmpeg_gone() would then
        // wait a minute for a process id and fail.
        if (std::filesystem::exists(pid_file)) expect_ffmpeg_gone();
    }

    // Keeps the order in which the levels were emitted and leaves out other events.
    std::vector<std::string> level_payloads() const {
        std::vector<std::string> out;
        for (const auto& e : app->emitted())
            if (e.event == devices::kAudioLevelEventName) out.push_back(e.payload_json);
        return out;
    }
};

// The result is captured * 16000 / rate, rounded. 2 frames at 48000 are 0.67 and give 1; 1 frame
// is 0.33, would round to 0 and is raised to 1. A rate of 0 returns the count unchanged instead of
// dividing, the largest count at 8000 would double and stays at the maximum, and 0 captured frames
// remain 0.
TEST(EncodedFrameCount, RoundsHalfUpSaturatesAndNeverGivesZero) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const std::tuple<std::uint64_t, std::uint32_t, std::uint64_t> cases[] = {
        {48000, 48000, 16000}, {1, 48000, 1},      {3, 48000, 1},   {2, 48000, 1}, {77, 16000, 77},
        {77, 0, 77},           {44100, 44100, 16000}, {kMax, 8000, kMax}, {0, 16000, 0},
    };
    for (const auto& [captured, rate, encoded] : cases)
        EXPECT_EQ(encoded_frame_count(captured, rate), encoded) << captured << " at " << rate;
}

TEST_F(WorkerTest, ZeroChannelsAreCapturedAsMonoAndTheStopHandsBackTheAudio) {
    const auto args_file = dir.path() / "args.txt";
    backend->encoder = fake("--fake-output --fake-args " + args_file.string());
    use(mic({0, 48000, SampleFormat::I16}, sine_blocks(10, 4800)));
    auto started = start_native_audio_recording_worker(app, std::nullopt, 21);
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->response.recording_id, 21u);
    EXPECT_EQ(started->response.device_id, "mic-1");
    EXPECT_EQ(started->response.device_name, "Desk Mic");
    EXPECT_EQ(started->response.sample_rate, 48000u);
    // The response passes on the device's own channel count, 0, while the capture and ffmpeg work
    // with 1, as the arguments checked at the end show.
    EXPECT_EQ(started->response.channels, 0);
    EXPECT_EQ(started->response.bits_per_sample, 16);
    EXPECT_EQ(started->handle.device_id, "mic-1");
    EXPECT_EQ(started->handle.sample_rate, 48000u);
    EXPECT_FALSE(started->handle.shutting_down);

    ASSERT_TRUE(host->wait_delivered(10, tovalo::testing::kHangGuard));
    auto reply = stop(started->handle);
    ASSERT_TRUE(reply) << reply.error();
    // 10 blocks of 4800 samples on one channel are 48,000 frames, which at 16 kHz become 16,000.
    // The bytes are twice the captured frames because the fake returns the PCM it was fed instead
    // of compressing it.
    EXPECT_EQ(reply->captured_frames, 48000u);
    EXPECT_EQ(reply->encoded_frames, 16000u);
    EXPECT_EQ(reply->bytes.size(), 48000u * 2);
    EXPECT_EQ(reply->extension, "m4a");
    EXPECT_EQ(reply->mime_type, "audio/mp4");
    // The reply describes the encoded audio, so its rate is 16000, although the start's response
    // gave the 48000 of the capture.
    EXPECT_EQ(reply->sample_rate, 16000u);
    EXPECT_EQ(reply->channels, 1);
    EXPECT_EQ(reply->bits_per_sample, 0);
    EXPECT_GT(reply->peak, 10000);
    expect_all_gone(started->handle);

    std::ifstream in(args_file);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    ASSERT_EQ(args.size(), 24u);
    // Entries 9 and 11 are the values of the -ar and -ac placed before the input, which tell
    // ffmpeg how to read the PCM.
    EXPECT_EQ(args[9], "48000");
    EXPECT_EQ(args[11], "1");
}

TEST_F(WorkerTest, EachSampleFormatReachesFfmpegAsSignedSixteenBit) {
    const std::pair<SampleFormat, FakeBlock> cases[] = {
        {SampleFormat::F32, testing::f32_block({1.5f, -1.5f, 0.5f})},
        {SampleFormat::U16, testing::u16_block({0, 32768, 65535})},
    };
    // Floats are clamped to one and scaled by 32767 with the fraction cut off: 1.5 gives 32767 and
    // 0.5 gives 16383. Unsigned samples move down by 32768, so the middle value 32768 becomes
    // silence.
    const std::vector<std::uint8_t> f32_pcm = pcm16_le_bytes(std::vector<std::int16_t>{32767, -32767, 16383});
    const std::vector<std::uint8_t> u16_pcm = pcm16_le_bytes(std::vector<std::int16_t>{-32768, 0, 32767});
    for (const auto& [format, block] : cases) {
        use(mic({1, 16000, format}, {block}));
        auto started = start_native_audio_recording_worker(app, "mic-1", 1);
        ASSERT_TRUE(started) << started.error().to_string();
        // The host counts deliveries over all its streams. With one block in each stream, the
        // number of streams built is also the number of blocks to wait for.
        ASSERT_TRUE(host->wait_delivered(host->streams_built(), tovalo::testing::kHangGuard));
        auto reply = stop(started->handle);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->bytes, format == SampleFormat::F32 ? f32_pcm : u16_pcm);
        EXPECT_EQ(reply->captured_frames, 3u);
        EXPECT_EQ(reply->encoded_frames, 3u);  // at 16 kHz already
        expect_all_gone(started->handle);
        std::filesystem::remove(pid_file);
    }
}

// One frame at 48 kHz is a third of a frame at 16 kHz. It must still count as one, so that a very
// short recording is not taken for an empty one.
TEST_F(WorkerTest, OneFrameAtFortyEightKilohertzEncodesAsOneFrame) {
    use(mic({1, 48000, SampleFormat::I16}, {testing::silence_i16_block(1)}));
    auto started = start_native_audio_recording_worker(app, std::nullopt, 2);
    ASSERT_TRUE(started);
    ASSERT_TRUE(host->wait_delivered(1, tovalo::testing::kHangGuard));
    auto reply = stop(started->handle);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->captured_frames, 1u);
    EXPECT_EQ(reply->encoded_frames, 1u);
    EXPECT_EQ(reply->peak, 0);
    expect_all_gone(started->handle);
}

TEST_F(WorkerTest, AStopWithoutFramesRepliesEmptyAudio) {
    // The empty block is still delivered, which gives the test something to wait for, but it adds
    // no frames.
    use(mic({2, 48000, SampleFormat::I16}, {FakeBlock{std::vector<std::int16_t>{}}}));
    auto started = start_native_audio_recording_worker(app, std::nullopt, 3);
    ASSERT_TRUE(started);
    ASSERT_TRUE(host->wait_delivered(1, tovalo::testing::kHangGuard));
    auto reply = stop(started->handle);
    ASSERT_TRUE(reply) << reply.error();
    // Stopping before any sound arrived is a success with no bytes, not an error.
    EXPECT_TRUE(reply->bytes.empty());
    EXPECT_EQ(reply->captured_frames, 0u);
    EXPECT_EQ(reply->encoded_frames, 0u);
    expect_all_gone(started->handle);
}

TEST_F(WorkerTest, StopsThatReplyAnErrorText) {
    struct Case {
        std::string ffmpeg_options;
        std::vector<FakeBlock> blocks;
        std::string text;
        // Only the stalled ffmpeg is meant to outlive its bound; the others
        // exit on their own, however slowly a busy machine starts them.
        std::chrono::milliseconds exit_bound = tovalo::testing::kHangGuard;
    };
    // In the first case a block is 9600 bytes. A default 64 KiB pipe takes six and part of a
    // seventh, which the feeder still holds, and the queue takes 64 more, so 80 blocks are enough
    // to overflow it. The reply names the overflow, not the later kill of the stalled ffmpeg. In
    // the second case the first of two stream errors is kept. In the third the encoder's error is
    // turned into text, hence the "Internal error: " in front.
    const Case cases[] = {
        // ffmpeg reads nothing: the pipe and then the 64-chunk queue fill up.
        {"--fake-stall", sine_blocks(80, 4800), std::string(kOverflowText), 300ms},
        {"--fake-output",
         {testing::sine_i16_block(480, 1, 48000, 440), testing::error_block("device unplugged"),
          testing::error_block("still unplugged")},
         "Native audio input stream error: device unplugged"},
        {"--fake-exit 1 --fake-stderr 4", sine_blocks(2, 480),
         "Internal error: FFmpeg dictation audio encoding failed: eeee"},
    };
    std::uint64_t id = 4;
    std::size_t delivered = 0;  // the host counts over all its streams
    for (const auto& [options, blocks, text, exit_bound] : cases) {
        std::filesystem::remove(pid_file);
        backend->encoder = fake(options, exit_bound);
        use(mic({1, 48000, SampleFormat::I16}, blocks));
        auto started = start_native_audio_recording_worker(app, std::nullopt, id++);
        ASSERT_TRUE(started) << text;
        // Error blocks count as delivered too, so the totals to wait for are 80, 83 and 85.
        delivered += blocks.size();
        ASSERT_TRUE(host->wait_delivered(delivered, tovalo::testing::kHangGuard)) << text;
        EXPECT_EQ(stop(started->handle), StopReply(std::unexpected(text)));
        expect_all_gone(started->handle);
    }
}

TEST_F(WorkerTest, CancelOrAClosedControlChannelEndsWithoutReplyOrFile) {
    for (bool by_cancel : {true, false}) {
        use(mic({1, 48000, SampleFormat::I16}, sine_blocks(3, 480)));
        auto started = start_native_audio_recording_worker(app, std::nullopt, 7);
        ASSERT_TRUE(started);
        // Each round builds one more stream of three blocks, so the second round waits for six.
        ASSERT_TRUE(host->wait_delivered(host->streams_built() * 3, tovalo::testing::kHangGuard));
        // Resetting the control sender closes the channel, and the worker has to treat that like a
        // cancel: an owner that simply drops its handle must not leave a recording running.
        if (by_cancel) ASSERT_EQ(started->handle.control.try_send(CancelRecording{}), utils::threads::SendStatus::Sent);
        else started->handle.control.reset();
        expect_all_gone(started->handle);
        std::filesystem::remove(pid_file);
    }
}

TEST_F(WorkerTest, LevelsReachEveryWindowAndRecordingWorksWithoutTheLevelThread) {
    FakeDevice device = mic({1, 48000, SampleFormat::I16}, sine_blocks(10, 480));
    // Spreads the blocks over time, as a real device would, instead of delivering them in one
    // burst.
    device.block_interval = 10ms;
    use(device);
    auto started = start_native_audio_recording_worker(app, std::nullopt, 8);
    ASSERT_TRUE(started);
    ASSERT_TRUE(host->wait_delivered(10, tovalo::testing::kHangGuard));
    ASSERT_TRUE(stop(started->handle));
    expect_all_gone(started->handle);
    auto payloads = level_payloads();
    // Levels are throttled, so how many arrive depends on timing; only the first one is certain.
    ASSERT_FALSE(payloads.empty());
    EXPECT_TRUE(payloads.front().starts_with(R"({"recordingId":8,"level":)")) << payloads.front();

    app->clear();
    // Refuses just the level thread, by its name, and starts the others for real. The recording
    // must go on without levels, since they are only a display aid.
    backend->spawn_thread = [](std::string name, std::move_only_function<void()> body) {
        if (name.starts_with("nar-lvl-"))
            return std::expected<utils::threads::ThreadHandle, std::string>(std::unexpect, "no threads left");
        return utils::threads::spawn_named_thread(std::move(name), std::move(body));
    };
    std::filesystem::remove(pid_file);
    started = start_native_audio_recording_worker(app, std::nullopt, 9);
    ASSERT_TRUE(started);
    // Ten blocks from the first recording's stream and ten from this one, as the host's count does
    // not start again.
    ASSERT_TRUE(host->wait_delivered(20, tovalo::testing::kHangGuard));
    auto reply = stop(started->handle);
    ASSERT_TRUE(reply) << reply.error();
    // 10 blocks of 480 frames: the missing level thread cost no audio.
    EXPECT_EQ(reply->captured_frames, 4800u);
    expect_all_gone(started->handle);
    // The first recording's level thread ends on its own and may hand over its
    // last level after the clear; recording 9 has none.
    for (const auto& payload : level_payloads())
        EXPECT_TRUE(payload.starts_with(R"({"recordingId":8,)")) << payload;
}

TEST_F(WorkerTest, AStarterThatTimedOutLeavesNoStreamEncoderOrFile) {
    FakeDevice slow = mic({1, 48000, SampleFormat::I16}, sine_blocks(3, 480));
    // Starting the stream takes 400 ms and the start waits only 100 ms, so the wait ends while the
    // worker is still busy with a stream it has already built.
    slow.play_delay = 400ms;
    use(slow);
    backend->startup_bound = 100ms;
    auto started = start_native_audio_recording_worker(app, std::nullopt, 10);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              AppError::internal_error("Timed out waiting for native audio recorder startup: timed out waiting on channel"));
    // The start joined the worker, which tore everything down itself.
    EXPECT_EQ(host->streams_built(), 1);
    // The failed start returns no handle to wait on, so everything has to be gone by the time it
    // returns.
    expect_nothing_left();
}

// Each case breaks a later step than the one before: reading the config, accepting the format,
// building the stream, playing it. Whatever the earlier steps had set up must be undone.
TEST_F(WorkerTest, StartFailuresReportedByTheWorker) {
    struct Case {
        FakeDevice device;
        std::string text;
    };
    FakeDevice unreadable = mic({1, 48000, SampleFormat::I16});
    unreadable.config = std::unexpected(std::string("device busy"));
    // A name that cannot be read does not stop the start. It goes on to the format check, and I32
    // is what fails it.
    FakeDevice unnamed = mic({1, 48000, SampleFormat::I32});
    unnamed.name = std::unexpected(std::string("no description"));
    FakeDevice unbuildable = mic({1, 48000, SampleFormat::F32});
    unbuildable.build_error = "format refused";
    FakeDevice unplayable = mic({1, 48000, SampleFormat::U16});
    unplayable.play_error = "permission denied";
    const Case cases[] = {
        {unreadable, "Failed to load default input config for 'Desk Mic': device busy"},
        {unnamed, "Unsupported input audio sample format: I32"},
        {unbuildable, "Failed to build f32 input stream: format refused"},
        {unplayable, "Failed to start native audio input stream for 'Desk Mic': permission denied"},
    };
    for (const auto& [device, text] : cases) {
        use(device);
        std::filesystem::remove(pid_file);
        auto started = start_native_audio_recording_worker(app, "mic-1", 11);
        ASSERT_FALSE(started) << text;
        EXPECT_EQ(started.error(), AppError::internal_error("Failed to start native audio recorder: " + text));
        expect_nothing_left();
    }

    // Here the encoder is what fails. Its error already reads "Internal error: ..." as text and is
    // then wrapped in the start's own message, so both prefixes appear. The broken program path
    // stays in the backend, which is why this case comes last.
    use(mic({1, 48000, SampleFormat::I16}));
    backend->encoder.ffmpeg_program = dir.path() / "no-ffmpeg";
    auto started = start_native_audio_recording_worker(app, std::nullopt, 12);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), AppError::internal_error("Failed to start native audio recorder: Internal error: Failed to "
                                                        "start FFmpeg for dictation audio: No such file or directory"));
}

// The start and the worker each look for the device. In the first part the start still finds mic-1
// and the worker does not; it must report that and not record from mic-2, which is still there.
TEST_F(WorkerTest, DeviceProblemsAtTheStart) {
    FakeDevice other = mic({1, 48000, SampleFormat::I16});
    other.id = "mic-2";
    host->set_devices({mic({1, 48000, SampleFormat::I16}), other});
    // Unplugged between the start's look and the worker's.
    host->set_devices_after(1, {other});
    auto started = start_native_audio_recording_worker(app, "mic-1", 13);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), AppError::internal_error("Failed to start native audio recorder: Input device 'mic-1' is "
                                                        "no longer available for recording."));

    host->set_devices({});
    started = start_native_audio_recording_worker(app, std::nullopt, 14);
    ASSERT_FALSE(started);
    // With no device at all the start fails at its own look, so the error is a plain not-found one
    // without the prefix for worker failures.
    EXPECT_EQ(started.error(), AppError::not_found_error("No input audio devices are available."));
    // Covers both parts of the test, as the host's count is never reset.
    EXPECT_EQ(host->streams_built(), 0);
}

TEST_F(WorkerTest, AWorkerThatCannotStartOrDiesWithoutReporting) {
    use(mic({1, 48000, SampleFormat::I16}));
    // No thread can be created at all, so the start must fail at once instead of waiting for a
    // report that nobody will send.
    backend->spawn_thread = [](std::string name, std::move_only_function<void()>) {
        EXPECT_EQ(name, "nar-15");
        return std::expected<utils::threads::ThreadHandle, std::string>(std::unexpect, "Resource temporarily unavailable");
    };
    auto started = start_native_audio_recording_worker(app, std::nullopt, 15);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              AppError::internal_error("Failed to spawn native audio recording worker: Resource temporarily unavailable"));

    backend->spawn_thread = [](std::string name, std::move_only_function<void()> body) {
        // The join helper runs as in the program: it joins the failed worker
        // before the start returns, so no thread of this test outlives it.
        if (name != "nar-16") return utils::threads::spawn_named_thread(std::move(name), std::move(body));
        // Only the worker, known by its name, is replaced by one that fails.
        return utils::threads::spawn_named_thread(std::move(name), [body = std::move(body)]() mutable {
            // The worker fails abnormally before it reports anything.
            auto owned = std::move(body);
            // Unwinding destroys the moved body together with what it captured. That closes the
            // startup channel, so the start learns of the failure through the closed channel and
            // need not wait for its time limit. The thread wrapper has to contain the exception:
            // one that left a thread's function would end the whole test program.
            throw std::runtime_error("worker failed");
        });
    };
    started = start_native_audio_recording_worker(app, std::nullopt, 16);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), AppError::internal_error("Timed out waiting for native audio recorder startup: channel is "
                                                        "empty and sending half is closed"));
}

} // namespace
} // namespace tovalo::commands::media::audio::native_recording::recording
