/*
 * Tests the path from the bounded sample queue, through the feeder that writes to ffmpeg, to the
 * bytes of the finished file. The queue tests use a sender and receiver alone. The encoder tests
 * run a child process, mostly a fake ffmpeg steered by options, in a private temp folder: start an
 * encoder, send chunks through sender(), call finish() or cancel(), then check the result and that
 * no dictation file or process is left. One process id file serves successive encoders in a test,
 * so loops remove it between rounds.
 */
#include "commands/media/audio/native_recording/recording/dictation_audio.hpp"

#include "platform/process/child.hpp"
#include "commands/media/audio/native_recording/recording/encoder_fixture.hpp"
#include "utils/binaries/bundled.hpp"
#include "support/missing_peer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

namespace tovalo::commands::media::audio::native_recording::recording {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty list, so a missing argument file shows up in the
// caller's size check.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The budget is 4 * 1024 * 1024 = 4,194,304 samples. With 4,194,000 queued, 400 more would make
// 4,194,400 and are refused, while 304 more fill it exactly.
TEST(BoundedAudioSender, BudgetIsExactlyFourMebisamples) {
    auto [sender, receiver] = bounded_audio_queue();
    ASSERT_TRUE(sender.try_send(std::vector<std::int16_t>(4'194'000)));
    EXPECT_EQ(sender.try_send(std::vector<std::int16_t>(400)), std::unexpected(std::string(kOverflowText)));
    EXPECT_TRUE(sender.overflowed());
    EXPECT_EQ(sender.queued_samples(), 4'194'000u);  // the refused chunk returned its reservation

    // A second queue is needed because the overflow above is permanent for the first one. Here the
    // budget is reached without an overflow, and then a single further sample is one too many.
    auto [exact, exact_receiver] = bounded_audio_queue();
    ASSERT_TRUE(exact.try_send(std::vector<std::int16_t>(4'194'000)));
    ASSERT_TRUE(exact.try_send(std::vector<std::int16_t>(304)));
    EXPECT_FALSE(exact.overflowed());
    EXPECT_FALSE(exact.try_send({1}));
    // Written or dropped, a chunk gives its samples back.
    exact_receiver.recv();
    // The received chunk is a temporary that ends with its statement, which gives back its
    // 4,194,000 samples and leaves the 304 still queued. Closing the receiver then drops that last
    // chunk too.
    EXPECT_EQ(exact.queued_samples(), 304u);
    exact_receiver.close();
    EXPECT_EQ(exact.queued_samples(), 0u);
}

// Two samples a chunk keep the total at 128, far below the sample budget, so it is the number of
// chunks alone that causes this refusal.
TEST(BoundedAudioSender, TheSixtyFifthChunkOverflowsAndEveryLaterChunkIsRefused) {
    auto [sender, receiver] = bounded_audio_queue();
    // Copies share one queue and one overflow flag: the refusal happens on the copy, and the
    // original sender reports it and refuses as well.
    BoundedAudioSender clone = sender;
    for (std::size_t i = 0; i < kQueuedChunkLimit; ++i) ASSERT_TRUE(sender.try_send({1, 2})) << i;
    EXPECT_FALSE(clone.try_send({3}));
    EXPECT_TRUE(sender.overflowed());
    // Room again, and even an empty chunk: refused for good.
    receiver.recv();
    EXPECT_EQ(sender.try_send({}), std::unexpected(std::string(kOverflowText)));
    EXPECT_EQ(clone.try_send({4}), std::unexpected(std::string(kOverflowText)));
}

// A receiver that has gone away counts as an overflow, so a producer has a single condition to
// check. The refused chunk must not stay in the sample count.
TEST(BoundedAudioSender, AClosedQueueOverflows) {
    auto [sender, receiver] = bounded_audio_queue();
    receiver.close();
    EXPECT_FALSE(sender.try_send({1}));
    EXPECT_TRUE(sender.overflowed());
    EXPECT_EQ(sender.queued_samples(), 0u);
}

// The low byte comes first: 0x1234 becomes 34 12, -2 is 0xfffe and becomes fe ff, and -32768 is
// 0x8000 and becomes 00 80.
TEST(Pcm16LeBytes, LittleEndianSignedTwoBytesPerSample) {
    const std::vector<std::int16_t> samples = {1, -2, 0x1234, -32768};
    EXPECT_EQ(pcm16_le_bytes(samples), (std::vector<std::uint8_t>{0x01, 0x00, 0xfe, 0xff, 0x34, 0x12, 0x00, 0x80}));
}

// Position matters to ffmpeg. The -f, -ar and -ac before -i describe the headerless PCM on
// standard input, which it could not work out by itself; those after -i set the output, which is
// 16 kHz mono whatever was captured.
TEST(DictationFfmpegArguments, TheTwentyThreeArgumentsThenTheOutput) {
    EXPECT_EQ(dictation_ffmpeg_arguments(48000, 1, "/t/out.m4a"),
              (std::vector<std::string>{"-y", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "pipe", "-f",
                                        "s16le", "-ar", "48000", "-ac", "1", "-i", "pipe:0", "-vn", "-ac", "1", "-ar",
                                        "16000", "-c:a", "aac", "-b:a", "64k", "/t/out.m4a"}));
}

using EncoderTest = EncoderFixture;

TEST_F(EncoderTest, FfmpegGetsTheArgumentsAndThePcmAndTheFileIsReadAndRemoved) {
    const auto args_file = dir.path() / "args.txt";
    auto encoder = StreamingDictationEncoder::start(5, 48000, 1, fake("--fake-output --fake-args " + args_file.string()));
    ASSERT_TRUE(encoder) << encoder.error().to_string();
    const auto output = encoder->output_path();
    // TMPDIR points at the test's own folder, so the per-user folder is created inside it and
    // disappears with it.
    const auto private_temp = dir.path() / fmt::format("app.tovalo-{}", ::getuid()) / "temp";
    EXPECT_EQ(output.parent_path(), private_temp);
    EXPECT_TRUE(output.filename().string().starts_with("tovalo-dictation-5-")) << output;
    EXPECT_EQ(output.extension(), ".m4a");

    {
        // This copy of the sender ends with the block, so the test holds no sender of its own when
        // finish() ends the input.
        auto sender = encoder->sender();
        ASSERT_TRUE(sender.try_send({1, -2}));
        ASSERT_TRUE(sender.try_send({0x1234}));
    }
    auto bytes = encoder->finish();
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    // The fake writes its input out unchanged, so the result is the PCM of both chunks in sending
    // order: 1, -2, then 0x1234.
    EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x01, 0x00, 0xfe, 0xff, 0x34, 0x12}));
    EXPECT_TRUE(dictation_files().empty());
    expect_ffmpeg_gone();

    // Twenty-three options and the output path, as the child process really received them.
    auto args = read_lines(args_file);
    ASSERT_EQ(args.size(), 24u);
    EXPECT_EQ(args, dictation_ffmpeg_arguments(48000, 1, output));
}

TEST_F(EncoderTest, FailedExitsReportTheTrimmedStandardError) {
    // With nothing on standard error, the message still ends in the colon and space. The last case
    // needs standard error to be drained while the input is being fed: otherwise the fake would
    // block on its full pipe before reading, the feeder would block on its own, and neither would
    // end.
    const std::pair<std::string, std::string> cases[] = {
        {"--fake-exit 1", "FFmpeg dictation audio encoding failed: "},
        {"--fake-exit 3 --fake-stderr 5", "FFmpeg dictation audio encoding failed: eeeee"},
        // More than a pipe holds, written before ffmpeg reads anything.
        {"--fake-exit 1 --fake-stderr 200000", "FFmpeg dictation audio encoding failed: " + std::string(200000, 'e')},
    };
    for (const auto& [options, text] : cases) {
        auto encoder = StreamingDictationEncoder::start(1, 16000, 1, fake(options));
        ASSERT_TRUE(encoder);
        // 20 chunks of 16,000 samples are 640,000 bytes, more than a default 64 KiB pipe holds,
        // yet within both queue limits, so each send must succeed.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(encoder->sender().try_send(std::vector<std::int16_t>(16000, 3)));
        auto bytes = encoder->finish();
        ASSERT_FALSE(bytes) << options;
        EXPECT_EQ(bytes.error(), AppError::internal_error(text)) << options;
        EXPECT_TRUE(dictation_files().empty());
        expect_ffmpeg_gone();
        // Without this the next round could read the old process id and check a process that is
        // long gone.
        std::filesystem::remove(pid_file);
    }
}

TEST_F(EncoderTest, AnFfmpegThatNeverExitsIsKilledAtTheBoundReapedAndItsFileRemoved) {
    // Short, because each round has to wait it out in full. The first fake writes its output and
    // then hangs, the second does not even read its input.
    const auto bound = 300ms;
    for (const std::string options : {"--fake-output --fake-hang", "--fake-stall"}) {
        auto encoder = StreamingDictationEncoder::start(2, 48000, 2, fake(options, bound));
        ASSERT_TRUE(encoder);
        // More than the pipe holds, so that a stalled ffmpeg blocks the feeder's write.
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(encoder->sender().try_send(std::vector<std::int16_t>(48000, 1)));
        // The bound is counted from the end of the input: a fake that a loaded
        // machine had not even started by then would be killed before it could
        // write the process id that shows it reaped.
        ASSERT_TRUE(testing::read_pid_file(pid_file, 60000ms)) << "the fake ffmpeg never started";
        // The clock starts only after the fake is known to run, so a slow process start does not
        // count towards the measured time.
        const auto started = std::chrono::steady_clock::now();
        auto bytes = encoder->finish();
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(bytes) << options;
        EXPECT_EQ(bytes.error(), AppError::internal_error(
                                     "Failed to finish FFmpeg dictation audio encoding: FFmpeg did not exit within " +
                                     platform::process::describe_seconds(bound) + " after its input ended"))
            << options;
        // The fake never exits by itself: ending at all shows the kill.
        EXPECT_GE(took, bound);
        EXPECT_TRUE(dictation_files().empty()) << options;
        expect_ffmpeg_gone();
        std::filesystem::remove(pid_file);
    }
}

TEST_F(EncoderTest, AWriteToAnEndedFfmpegFailsAndLaterChunksOverflow) {
    auto encoder = StreamingDictationEncoder::start(3, 48000, 1, fake("--fake-exit-early 0"));
    ASSERT_TRUE(encoder);
    ASSERT_TRUE(testing::read_pid_file(pid_file, 10000ms));
    // The process id is written before the exit, so the file alone does not show that the reading
    // end of the pipe is closed.
    std::this_thread::sleep_for(50ms);  // it ends at once, reading nothing
    auto sender = encoder->sender();
    ASSERT_TRUE(sender.try_send(std::vector<std::int16_t>(48000, 1)));
    // Once the feeder has given up, its queue is closed.
    bool overflowed = false;
    // The feeder fails on its own thread, so the refusal comes some time after the large chunk was
    // accepted. The loop allows about ten seconds, 2000 tries 5 ms apart.
    for (int i = 0; i < 2000 && !overflowed; ++i) {
        overflowed = !sender.try_send({1});
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(overflowed);
    EXPECT_TRUE(encoder->overflowed());
    { auto dropped = std::move(sender); }
    // finish() reports the failed write that came first, not the overflow that followed from it.
    auto bytes = encoder->finish();
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), AppError::internal_error("Failed to write dictation audio to FFmpeg: Broken pipe"));
    EXPECT_TRUE(dictation_files().empty());
    expect_ffmpeg_gone();
}

// Whether ffmpeg succeeded or failed, a cancel reports nothing and leaves nothing.
TEST_F(EncoderTest, CancelRemovesTheOutputAndReapsFfmpeg) {
    for (const std::string options : {"--fake-output", "--fake-exit 1 --fake-output"}) {
        std::filesystem::remove(pid_file);
        auto encoder = StreamingDictationEncoder::start(4, 48000, 1, fake(options));
        ASSERT_TRUE(encoder);
        ASSERT_TRUE(encoder->sender().try_send({1, 2, 3}));
        // The folder is checked right after cancel() returns, with no wait, so the removal has to
        // be complete by then.
        encoder->cancel();
        EXPECT_TRUE(dictation_files().empty()) << options;
        expect_ffmpeg_gone();
    }
}

// Two stages fail in turn: first the program itself cannot be started, then ffmpeg runs but the
// thread that serves it cannot be created.
TEST_F(EncoderTest, StartFailures) {
    auto settings = fake("");
    settings.ffmpeg_program = dir.path() / "no-such-ffmpeg";
    auto missing = StreamingDictationEncoder::start(1, 48000, 1, settings);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), AppError::internal_error("Failed to start FFmpeg for dictation audio: No such file or directory"));

    settings = fake("--fake-output");
    // The refusal comes while a child process is alive, so start() has to end and reap it and
    // remove its file before it returns the error. The thread's name carries the recording id, 12.
    settings.spawn_thread = [this](std::string name, std::move_only_function<void()>) {
        EXPECT_EQ(name, "nar-ffm-12");
        // ffmpeg is running by now; wait until it says so, then refuse.
        EXPECT_TRUE(testing::read_pid_file(pid_file, std::chrono::milliseconds(10000)));
        return std::expected<utils::threads::ThreadHandle, std::string>(std::unexpect, "Resource temporarily unavailable");
    };
    auto refused = StreamingDictationEncoder::start(12, 48000, 1, settings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              AppError::internal_error("Failed to spawn FFmpeg dictation audio worker: Resource temporarily unavailable"));
    expect_ffmpeg_gone();
    EXPECT_TRUE(dictation_files().empty());
}

// TMPDIR names a plain file, so no folder can be created below it. The missing process id file
// shows that the start gave up before running ffmpeg.
TEST_F(EncoderTest, WithoutAPrivateTempFolderTheStartFailsWithItsError) {
    const auto blocker = dir.path() / "not-a-folder";
    std::ofstream(blocker) << "x";
    testing::ScopedEnv broken("TMPDIR", blocker.c_str());
    auto encoder = StreamingDictationEncoder::start(1, 48000, 1, fake(""));
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().kind(), ErrorKind::FileSystemError);
    EXPECT_FALSE(std::filesystem::exists(pid_file));
}

// Debian's ffmpeg, found beside the test programs as the program finds its own.
TEST_F(EncoderTest, RealFfmpegWritesAacAtSixteenKilohertzMono) {
    auto ffprobe = utils::binaries::resolve_bundled_binary_path("ffprobe");
    if (!utils::binaries::resolve_bundled_binary_path("ffmpeg") || !ffprobe) {
        TOVALO_PEER_MISSING() << "ffmpeg is not installed";
    }
    auto encoder = StreamingDictationEncoder::start(6, 48000, 2, EncoderSettings{});
    ASSERT_TRUE(encoder) << encoder.error().to_string();
    // 50 blocks of 960 frames, 20 ms each, make one second of sound. They stay below the limit of
    // 64 chunks, so no send can overflow however slowly ffmpeg reads.
    for (int block = 0; block < 50; ++block) {
        std::vector<std::int16_t> samples;
        for (int i = 0; i < 960; ++i) {
            // Time runs on across the blocks, so the tone has no jump where one chunk meets the
            // next.
            const double t = static_cast<double>(block * 960 + i) / 48000.0;
            const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * t));
            samples.push_back(v);
            samples.push_back(v);
        }
        ASSERT_TRUE(encoder->sender().try_send(std::move(samples)));
    }
    auto bytes = encoder->finish();
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    ASSERT_FALSE(bytes->empty());
    EXPECT_TRUE(dictation_files().empty());

    // finish() has already removed the encoder's file, so ffprobe needs a copy made from the
    // returned bytes. The temporary stream closes at the end of its statement, so the copy is
    // complete before ffprobe opens it.
    const auto copy = dir.path() / "check.m4a";
    std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                static_cast<std::streamsize>(bytes->size()));
    platform::process::Command probe(*ffprobe);
    probe.args({"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of", "default=nw=1",
                copy.string()});
    auto out = platform::process::run(probe, 30s);
    ASSERT_TRUE(out) << out.error().to_string();
    // The input was 48 kHz stereo, so these values show that ffmpeg resampled and mixed it down.
    EXPECT_EQ(out->stdout_bytes, "codec_name=aac\nsample_rate=16000\nchannels=1\n") << out->stderr_bytes;
}

} // namespace
} // namespace tovalo::commands::media::audio::native_recording::recording
