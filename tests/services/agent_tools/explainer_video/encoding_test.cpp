/*
 * Checks the way from a list of scenes to an MP4: the ffmpeg command line, drawing frames in
 * batches, and streaming them to the encoder while progress is reported. The batch tests call
 * draw_batch directly with a drawer that counts its calls, which shows when a picture is reused.
 * The encode tests go through run_encode, most of them with a fake encoder whose arguments decide
 * how it ends or what it records. The last test runs the real ffmpeg and reads the result back
 * with ffprobe.
 */
#include "services/agent_tools/explainer_video/encoding/encoding.hpp"

#include "platform/process/async_child.hpp"
#include "support/missing_peer.hpp"
#include "support/temp_dir.hpp"
#include "utils/media/ffmpeg/command.hpp"
#include "platform/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tovalo::services::agent_tools::explainer_video::encoding {
namespace {

using platform::async::Task;
using platform::process::Command;
using scenes::Frame;
using scenes::Scene;

// Without animations every frame of the scene is the same picture, so it needs one drawing. The
// colour lets a test see which scene a frame came from.
Scene still(std::string id, std::uint64_t ms, std::string colour = "#336699") {
    Scene s;
    s.id = std::move(id);
    s.svg = "<svg xmlns='http://www.w3.org/2000/svg' width='192' height='108'><rect id='r' width='50' height='50' fill='" +
            colour + "'/></svg>";
    s.duration_ms = ms;
    s.narration = "n";
    return s;
}

// Opacity runs from 0 to 1 over the scene, so successive frames differ and cannot share a drawing.
Scene moving(std::string id, std::uint64_t ms) {
    Scene s = still(std::move(id), ms);
    s.animations = {{"r", "opacity", {{0, "0"}, {1, "1"}}}};
    return s;
}

// Draws nothing real: a frame whose first byte counts the calls.
struct CountingDrawer {
    // Atomic and shared, because drawing may happen on another thread and the drawer holds its own
    // reference to the counter.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<CancelFlag> cancel_on_draw;
    Drawer drawer() const {
        auto c = calls;
        auto cancel = cancel_on_draw;
        return [c, cancel](std::string_view) -> TextResult<Frame> {
            ++*c;
            // Sets the flag from inside a drawing, so cancellation arrives in the middle of a
            // batch.
            if (cancel) cancel->store(true);
            // A full-size frame with each byte set to 7; the number of drawings is read from
            // calls, not from the picture.
            return Frame(scenes::kFrameBytes, 7);
        };
    }
};

TEST(Encoding, FfmpegCommandHasTheFixedArguments) {
    auto command = ffmpeg("/tmp/a.wav", "/tmp/out.mp4");
    ASSERT_TRUE(command) << command.error();
    // Order matters, since ffmpeg applies options to the next input or output. That is why the
    // protocol whitelist appears twice, with pipe for the frames and file for the sound. Raw video
    // has no header, so pixel format, size and rate must be given before its input.
    const std::vector<std::string> expected = {
        "-y", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "pipe", "-f", "rawvideo", "-pixel_format",
        "rgba", "-video_size", "1920x1080", "-framerate", "30", "-i", "pipe:0", "-protocol_whitelist", "file", "-f",
        "wav", "-i", "/tmp/a.wav", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p",
        "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-shortest", "-threads", "4", "/tmp/out.mp4"};
    EXPECT_EQ(command->arguments(), expected);
    EXPECT_EQ(command->arguments().size(), 40u);
}

TEST(Encoding, FrameTimesAndSceneBoundaries) {
    // A frame's moment is its index times 1000 / 30, rounded down: 33.3 gives 33 and 66.7 gives
    // 66.
    EXPECT_EQ(frame_moment_ms(1), 33u);
    EXPECT_EQ(frame_moment_ms(2), 66u);
    EXPECT_EQ(frame_moment_ms(30), 1000u);
    // Frame 30 (1000 ms) lies on the boundary and shows the second scene at time 0.
    SceneList list{still("a", 1000, "#ff0000"), moving("b", 1000)};
    CancelFlag cancel{false};
    CountingDrawer counting;
    // The batch holds frames 28 to 31, so index 1 is frame 29 at 966 ms, still in the first scene,
    // and index 2 is frame 30.
    auto batch = draw_batch(list, 28, 4, std::nullopt, cancel, counting.drawer());
    ASSERT_TRUE(batch) << batch.error();
    ASSERT_EQ(batch->size(), 4u);
    EXPECT_NE((*batch)[1].svg.find("#ff0000"), std::string::npos);
    EXPECT_NE((*batch)[2].svg.find("opacity=\"0\""), std::string::npos) << (*batch)[2].svg;
    EXPECT_FALSE(draw_batch(list, 58, 4, std::nullopt, cancel, counting.drawer())); // frame 60 is past the end
    EXPECT_EQ(draw_batch(list, 60, 1, std::nullopt, cancel, counting.drawer()).error(),
              "Still time must be inside the scene timeline.");
}

TEST(Encoding, EqualPicturesAreDrawnOnce) {
    SceneList list{still("a", 2000)};
    CancelFlag cancel{false};
    CountingDrawer counting;
    auto first = draw_batch(list, 0, 4, std::nullopt, cancel, counting.drawer());
    ASSERT_TRUE(first);
    EXPECT_EQ(counting.calls->load(), 1);
    EXPECT_EQ((*first)[0].frame, (*first)[3].frame); // one shared buffer
    // Handing over the last frame of the previous batch carries the reuse across the batch border,
    // so the count stays at 1.
    auto second = draw_batch(list, 4, 4, first->back(), cancel, counting.drawer());
    ASSERT_TRUE(second);
    EXPECT_EQ(counting.calls->load(), 1);
    EXPECT_EQ((*second)[0].frame, first->back().frame);

    SceneList animated{moving("m", 2000)};
    auto distinct = draw_batch(animated, 0, 4, std::nullopt, cancel, counting.drawer());
    ASSERT_TRUE(distinct);
    // One drawing from the still scene plus four for four different opacities.
    EXPECT_EQ(counting.calls->load(), 5);

    cancel = true;
    EXPECT_EQ(draw_batch(animated, 4, 4, std::nullopt, cancel, counting.drawer()).error(),
              "Video creation was cancelled.");
}

// Runs on the program's runtime: the drawing work goes to its blocking pool.
template <class T>
T block(Task<T> task) {
    auto result = platform::async::block_on(platform::async::Runtime::global(), std::move(task), std::chrono::minutes(4));
    EXPECT_TRUE(result) << "the task did not finish in 4 minutes";
    return std::move(*result);
}

// What one encode left behind: its result and the progress reports in order, each with the frames
// sent so far and whether the work is finished.
struct Run {
    TextResult<void> result;
    std::vector<std::pair<std::uint64_t, bool>> progress;
};

Run run_encode(Command command, SceneList list, std::uint64_t frames, Drawer draw,
               std::shared_ptr<CancelFlag> cancel = std::make_shared<CancelFlag>(false)) {
    // Shared with the callback, which is moved into encode, so the reports can still be read here
    // after it has ended.
    auto reports = std::make_shared<std::vector<std::pair<std::uint64_t, bool>>>();
    Progress progress = [reports](std::uint64_t sent, bool finished) -> Task<void> {
        reports->emplace_back(sent, finished);
        co_return;
    };
    auto result = block(encode(std::move(command), std::make_shared<const SceneList>(std::move(list)),
                                            frames, std::move(cancel), std::move(progress), std::move(draw)));
    return Run{std::move(result), *reports};
}

// Builds a command for the fake encoder; its flags make it record the bytes received, exit early,
// exit with a given status or fill stderr.
Command fake(std::vector<std::string> args) { return Command(TOVALO_FAKE_FFMPEG).args(std::move(args)); }

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Encoding, StreamsEveryFrameAndReportsProgressPer32Frames) {
    // 900 is a whole number of batches of four, while 903 ends with a batch of three. The scenes
    // last 31 seconds, or 930 frames, so both counts fit and both reach the second scene at frame
    // 600.
    for (std::uint64_t frames : {900u, 903u}) {
        testing::TempDir dir;
        CountingDrawer counting;
        auto run = run_encode(fake({"--fake-count", (dir.path() / "count").string()}),
                              {still("a", 20000), still("b", 11000, "#000000")}, frames, counting.drawer());
        ASSERT_TRUE(run.result) << run.result.error();
        std::vector<std::pair<std::uint64_t, bool>> expected;
        // A batch is reported when it starts at a multiple of 32 or is the last, giving 4, 36, 68
        // and so on. With 903 frames the batch from 896 reports 900 and the last one 903; with 900
        // frames those two reasons meet in a single report.
        for (std::uint64_t first = 0; first < frames; first += 4) {
            std::uint64_t end = std::min<std::uint64_t>(first + 4, frames);
            if (first % 32 == 0 || end == frames) expected.emplace_back(end, false);
        }
        expected.emplace_back(frames, true);
        EXPECT_EQ(run.progress, expected);
        EXPECT_EQ(run.progress.front().first, 4u);
        EXPECT_EQ(run.progress[run.progress.size() - 2].first, frames);
        // The fake writes down how many bytes it received, so a dropped, repeated or cut frame
        // would change the number.
        EXPECT_EQ(read_file(dir.path() / "count"), std::to_string(frames * scenes::kFrameBytes) + "\n");
        EXPECT_EQ(counting.calls->load(), 2); // one still per scene
    }
}

TEST(Encoding, CancellationStopsWithinOneBatch) {
    CountingDrawer counting;
    counting.cancel_on_draw = std::make_shared<CancelFlag>(false);
    // The drawer and encode share one flag, so the first drawing cancels the run. The batch under
    // way may still finish, hence up to four drawings and at most one report.
    auto run = run_encode(fake({}), {moving("m", 10000)}, 300, counting.drawer(), counting.cancel_on_draw);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "Video creation was cancelled.");
    EXPECT_LE(counting.calls->load(), 4);
    EXPECT_TRUE(run.progress.empty() || run.progress.size() == 1);
}

TEST(Encoding, EncoderFailures) {
    CountingDrawer counting;
    // Status 0 does not make this a success: the encoder leaves while frames remain to be sent,
    // and the failed write is what gets reported.
    auto early = run_encode(fake({"--fake-exit-early", "0"}), {still("a", 10000)}, 300, counting.drawer());
    ASSERT_FALSE(early.result);
    EXPECT_TRUE(early.result.error().starts_with("Could not send a video frame: ")) << early.result.error();

    // The encoder prints 200 KiB of errors before failing with status 3. The message keeps at
    // least kStderrCaptureBytes of it and may run over by up to 4096 bytes, so output is bounded
    // but not cut to an exact size.
    auto failed = run_encode(fake({"--fake-exit", "3", "--fake-stderr", std::to_string(200 * 1024)}),
                             {still("a", 1000)}, 30, counting.drawer());
    ASSERT_FALSE(failed.result);
    const std::string prefix = "Video encoding failed: ";
    ASSERT_TRUE(failed.result.error().starts_with(prefix));
    auto captured = failed.result.error().size() - prefix.size();
    EXPECT_GE(captured, kStderrCaptureBytes);
    EXPECT_LE(captured, kStderrCaptureBytes + 4096);

    auto missing = run_encode(Command("/nonexistent/ffmpeg"), {still("a", 1000)}, 30, counting.drawer());
    ASSERT_FALSE(missing.result);
    EXPECT_TRUE(missing.result.error().starts_with("Could not start the video encoder: ")) << missing.result.error();
}

// Writes mono 16-bit PCM at 24000 Hz, which is 48000 bytes a second, so 30 seconds hold 1440000
// bytes. The numbers go out in the host's byte order, and WAV needs little endian.
void write_silent_wav(const std::filesystem::path& path, std::uint32_t seconds) {
    const std::uint32_t rate = 24000;
    std::uint32_t data = rate * 2 * seconds;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    // The RIFF size leaves out its own first 8 bytes: a 44-byte header less 8 is 36, plus the
    // samples.
    u32(36 + data);
    out << "WAVEfmt ";
    // The format block has 16 bytes: PCM, one channel, sample rate, bytes per second, bytes per
    // sample frame and bits per sample.
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out << "data";
    u32(data);
    std::string zeros(data, '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

TEST(Encoding, RealFfmpegWritesA1080pMp4WithSound) {
    auto probe = utils::media::ffmpeg::background_command("ffprobe");
    // Building the command starts nothing, so placeholder names are enough to ask whether ffmpeg
    // can be found.
    if (!probe || !ffmpeg("a", "b")) TOVALO_PEER_MISSING() << "ffmpeg is not beside the test program";
    testing::TempDir dir;
    write_silent_wav(dir.path() / "narration.wav", 30);
    auto command = ffmpeg(dir.path() / "narration.wav", dir.path() / "draft.mp4");
    ASSERT_TRUE(command);
    // Stills: the drawing of moving scenes is covered above, the encoder is what this checks.
    auto run = run_encode(std::move(*command), {still("a", 15000), still("b", 15000, "#000000")}, 900, {});
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.progress.back(), (std::pair<std::uint64_t, bool>{900, true}));

    // ffprobe prints one comma-separated line per stream, so type, size and rate can be matched as
    // a single piece of text.
    probe->args({"-v", "error", "-show_entries", "stream=codec_type,width,height,r_frame_rate", "-of", "csv=p=0",
                 (dir.path() / "draft.mp4").string()});
    auto output = block(platform::process::output(*probe));
    ASSERT_TRUE(output) << output.error().to_string();
    EXPECT_NE(output->stdout_bytes.find("video,1920,1080,30/1"), std::string::npos) << output->stdout_bytes;
    EXPECT_NE(output->stdout_bytes.find("audio"), std::string::npos) << output->stdout_bytes;
}

} // namespace
} // namespace tovalo::services::agent_tools::explainer_video::encoding
