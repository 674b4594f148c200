// The splitter's helpers: which container the chunks get, which files of the
// chunk directory count as chunks, and a whole split by the real programs.
#include "utils/media/ffmpeg/chunks.hpp"

#include "platform/async/runtime.hpp"
#include "platform/process/child.hpp"
#include "support/hang_guard.hpp"
#include "support/temp_dir.hpp"
#include "utils/binaries/bundled.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tovalo::utils::media::ffmpeg {
namespace {

using namespace std::chrono_literals;
using platform::process::Command;
namespace fs = std::filesystem;

// Runs one task to its end on the global runtime. T has no value that could stand for a hang, so
// running out of time is thrown, and the test framework reports the exception as a failure of the
// test.
template <class T>
T split_on_global(platform::async::Task<T> task) {
    auto done = platform::async::block_on(platform::async::Runtime::global(), std::move(task), tovalo::testing::kHangGuard);
    if (!done) throw std::runtime_error("the task did not end in time");
    return std::move(*done);
}

// An ffprobe stand-in answering the format and codec probes from FORMAT and
// CODEC (exit status FORMAT_RC), counting its runs in CALLS.
Command probe_stand_in(const fs::path& dir, std::string format, std::string codec, int format_rc = 0) {
    const auto script = dir / "probe";
    // The script tells the two probes apart by their joined arguments. A non-zero FORMAT_RC still
    // prints the format, then writes to stderr and exits with that status.
    std::ofstream(script) << R"(#!/bin/sh
echo run >> "$CALLS"
case "$*" in
  *format=format_name*) printf '%s\n' "$FORMAT"; [ "$FORMAT_RC" = 0 ] || { echo "bad input" >&2; exit "$FORMAT_RC"; } ;;
  *stream=codec_name*) printf '%s\n' "$CODEC" ;;
esac
)";
    ::chmod(script.c_str(), 0755);
    // The answers are set on this command and not in the test's own environment, so one script
    // serves every case. Each run adds a line to the calls file, which stays until a test removes
    // it.
    return Command(script)
        .env("FORMAT", std::move(format))
        .env("CODEC", std::move(codec))
        .env("FORMAT_RC", std::to_string(format_rc))
        .env("CALLS", (dir / "calls").string());
}

TEST(SegmentOutput, WebmContainersAndCodecsKeepWebmEverythingElseIsMp4) {
    tovalo::testing::TempDir dir;
    // The length is given because the text begins with zero bytes, where a plain C string would
    // end. It is split after \x18 so that the f of ftyp is not read as a third hex digit. The box
    // size 0x18 is 24, the whole of the text.
    std::ofstream(dir.path() / "v.mp4", std::ios::binary) << std::string("\0\0\0\x18" "ftypisom\0\0\0\0isommp41", 24);
    const auto video = MediaInput::open(dir.path() / "v.mp4");
    ASSERT_TRUE(video) << video.error().to_string();
    // A matroska,webm container gives webm even with h264 inside; otherwise the codec decides. It
    // must match exactly: VP9 in capitals and vp80 both end as mp4, and so does an empty answer.
    const struct {
        const char* format;
        const char* codec;
        const char* extension;
    } cases[] = {
        {"matroska,webm", "h264", "webm"}, {" MOV,MP4,M4A ", "vp9", "webm"}, {"mov,mp4", "av1", "webm"},
        {"mov,mp4", "vp8", "webm"},        {"mov,mp4", "h264", "mp4"},       {"mov,mp4", "", "mp4"},
        {"mov,mp4", "VP9", "mp4"},         {"avi", "vp80", "mp4"},
    };
    for (const auto& c : cases) {
        auto chosen = split_on_global(choose_segment_output(probe_stand_in(dir.path(), c.format, c.codec), *video, 10.0f));
        ASSERT_TRUE(chosen) << chosen.error().to_string();
        EXPECT_EQ(*chosen, c.extension) << c.format << " " << c.codec;
    }
    // Below one frame per second nothing is probed: the chunks are re-encoded to MP4.
    fs::remove(dir.path() / "calls");
    EXPECT_EQ(*split_on_global(choose_segment_output(probe_stand_in(dir.path(), "webm", "vp9"), *video, 0.5f)), "mp4");
    EXPECT_FALSE(fs::exists(dir.path() / "calls"));

    // Exit status 3 on the format probe ends the choice with an error that carries the program's
    // stderr, line break included.
    auto failed = split_on_global(choose_segment_output(probe_stand_in(dir.path(), "x", "y", 3), *video, 10.0f));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Processing error: FFprobe format probe failed: bad input\n");
}

TEST(ChunkPaths, OnlyChunkFilesWithTheExtensionCountInPathOrder) {
    tovalo::testing::TempDir dir;
    for (const char* name : {"chunk_00002.mp4", "chunk_00000.mp4", "chunk_00001.webm", "other_00000.mp4",
                             "chunk_.mp4", "chunk_00003.mp4.part", "chunk_\xff.mp4"})
        std::ofstream(dir.path() / name) << "x";
    // No digits are required after the underscore, so chunk_.mp4 counts, and it comes first
    // because a dot sorts before 0. The .part file has another last extension, and the name with
    // the byte 0xff, which is not valid UTF-8, is left out.
    auto paths = collect_chunk_paths(dir.path(), "mp4");
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, (std::vector<fs::path>{dir.path() / "chunk_.mp4", dir.path() / "chunk_00000.mp4",
                                             dir.path() / "chunk_00002.mp4"}));
    auto missing = collect_chunk_paths(dir.path() / "absent", "mp4");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with("Processing error: Failed to read chunk directory: "));
}

TEST(SplitIntoChunks, TheRealProgramsCutAClipIntoSecondsWithTheirRanges) {
    tovalo::testing::TempDir dir;
    const auto ffmpeg = binaries::resolve_bundled_binary_path("ffmpeg");
    const auto ffprobe = binaries::resolve_bundled_binary_path("ffprobe");
    ASSERT_TRUE(ffmpeg && ffprobe) << "ffmpeg and ffprobe are not linked beside the test executable";
    const auto clip = dir.path() / "clip.webm";
    // The clip has 10 frames at 4 per second. A key frame at least every 4 frames gives a place to
    // cut in each second, which a split without re-encoding needs.
    auto made = platform::process::run(
        Command(*ffmpeg).args({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2.5:size=32x32:rate=4",
                               "-c:v", "libvpx", "-g", "4", "-b:v", "20k", clip.string()}),
        60s);
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_bytes : made.error().to_string());

    // Neither out nor out/chunks exists yet, so the splitter has to create both. The chunks are to
    // be 1 second long, and no frame rate is asked for.
    auto chunks = split_on_global(
        split_video_into_chunks_with({Command(*ffmpeg), Command(*ffprobe)}, clip, dir.path() / "out" / "chunks", 1, std::nullopt));
    ASSERT_TRUE(chunks) << chunks.error().to_string();
    ASSERT_EQ(chunks->size(), 3u);
    EXPECT_EQ(chunks->back().path, dir.path() / "out" / "chunks" / "chunk_00002.webm");
    // The third chunk starts at 2 times 1000 ms. Its end would be 3000 but is capped at the clip's
    // 2500.
    EXPECT_EQ(chunks->back().start_ms, 2000);
    EXPECT_EQ(chunks->back().end_ms, 2500);

    // ffprobe is the real one here, so the failure can only come from starting ffmpeg.
    auto broken = split_on_global(split_video_into_chunks_with({Command("/nonexistent/ffmpeg"), Command(*ffprobe)}, clip,
                                                               dir.path() / "again", 1, std::nullopt));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().to_string().starts_with("Processing error: Failed to run ffmpeg: ")) << broken.error().to_string();
}

} // namespace
} // namespace tovalo::utils::media::ffmpeg
