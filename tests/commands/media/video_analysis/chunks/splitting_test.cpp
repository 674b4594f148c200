// Planning, re-cutting and cleaning up the chunks of a recording. The cuts
// are made by the real ffmpeg, or by a stand-in that writes chunk files of
// scripted sizes (sparse, so that a 90 MB chunk costs nothing) and logs the
// arguments of every run; the probes are always the real ffprobe's.
#include "commands/media/video_analysis/chunks/cleanup.hpp"
#include "commands/media/video_analysis/chunks/splitting.hpp"

#include "commands/media/video_analysis/video_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tovalo::commands::media::video_analysis::chunks::splitting {
namespace {

using namespace std::chrono_literals;
using video_analysis::testing::on_global;
using tovalo::testing::ScopedEnv;
using video_analysis::testing::bundled_tool;
using video_analysis::testing::make_clip;
namespace fs = std::filesystem;

// 90 × 1,048,576 bytes. It is written out and not taken from the settings, so a changed default
// shows up as a failure.
constexpr std::uint64_t kLimit = 94'371'840;

// A file that does not exist gives no lines, which the test without attempts relies on: its log is
// never created.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The stand-in ffmpeg: run n writes one chunk of the n-th size of SIZES (the
// last repeated) at the output pattern, or fails when FAIL is set.
class ScriptedCutter {
public:
    // The directory must exist already, since opening the script for writing does not create it.
    explicit ScriptedCutter(const fs::path& dir) : dir_(dir) {
        script_ = dir / "fake-ffmpeg";
        // Each run appends its arguments first and then counts the log's lines, so the count is
        // the number of the run; logging later would pick the wrong size. The loop leaves the last
        // argument, the output pattern, in "last", and printf fills in chunk number 0. A run that
        // fails is logged too.
        std::ofstream(script_) << R"(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_LOG"
if [ -n "$FAIL" ]; then echo "no such codec" >&2; exit 1; fi
n=$(wc -l < "$FAKE_LOG")
size=$(printf '%s\n' $SIZES | sed -n "${n}p")
[ -z "$size" ] && size=$(printf '%s\n' $SIZES | tail -n 1)
for last; do :; done
out=$(printf "$last" 0)
: > "$out"
truncate -s "$size" "$out"
)";
        ::chmod(script_.c_str(), 0755);
    }
    // Only the cutter is replaced. The sizes are separated by spaces, so "100000000 94371840"
    // gives the first cut an oversized chunk and every later one a chunk of exactly the limit.
    utils::media::ffmpeg::SplitTools tools(std::string sizes, bool fail = false) const {
        platform::process::Command ffmpeg(script_);
        ffmpeg.env("FAKE_LOG", log().string()).env("SIZES", std::move(sizes));
        if (fail) ffmpeg.env("FAIL", "1");
        return {std::move(ffmpeg), platform::process::Command(bundled_tool("ffprobe"))};
    }
    fs::path log() const { return dir_ / "cuts.log"; }
    std::vector<std::string> cuts() const { return lines_of(log()); }
    // The "-segment_time" of each cut.
    std::vector<std::string> segment_times() const {
        std::vector<std::string> out;
        for (const auto& line : cuts()) {
            // The flag and its space are 14 characters long, so the value starts at + 14 and runs
            // to the next space. A cut without the flag adds an empty string, which keeps the
            // entries in step with the runs.
            const auto at = line.find("-segment_time ");
            out.push_back(at == std::string::npos ? "" : line.substr(at + 14, line.find(' ', at + 14) - at - 14));
        }
        return out;
    }

private:
    fs::path dir_;
    fs::path script_;
};

class SplitForGemini : public ::testing::Test {
protected:
    // The file size and duration are the figures the plan works with, not measurements of the
    // clip. A tiny clip can so be planned like a recording of 2 GB and one hour.
    Result<std::vector<ChunkEntry>> split(std::string sizes, std::uint64_t file_size, std::int64_t duration_ms,
                                          float frame_rate = 10.0f, VideoSplitSettings settings = {}, bool fail = false) {
        return on_global(split_video_for_gemini_with(cutter_.tools(std::move(sizes), fail), settings, clip_, chunk_dir_,
                                                     file_size, duration_ms, frame_rate));
    }

    // The members below are initialised from this directory in the order they are declared, so it
    // has to stay first. The chunk directory is only a path here; creating it is left to the
    // split.
    tovalo::testing::TempDir dir_;
    fs::path clip_ = make_clip(dir_.path(), "clip.mp4");
    fs::path chunk_dir_ = dir_.path() / "tmp" / "chunks";
    ScriptedCutter cutter_{dir_.path()};
};

// Digits with an optional plus sign are accepted. Spaces, a minus sign, a hex prefix or a number
// beyond 32 bits fall back to 3: 4294967295 still fits and 4294967296 does not. Zero is a valid
// number and is kept, not replaced by the default.
TEST(VideoSplitSettings, EnvironmentValuesAreReadExactlyAsSet) {
    const struct {
        const char* value;
        std::uint32_t attempts;
    } cases[] = {
        {nullptr, 3}, {"5", 5}, {"+5", 5}, {" 5", 3}, {"5 ", 3}, {"-5", 3}, {"+", 3}, {"", 3}, {"0", 0},
        {"4294967295", 4294967295u}, {"4294967296", 3}, {"0x10", 3},
    };
    for (const auto& c : cases) {
        ScopedEnv env("VIDEO_ANALYSIS_CHUNK_SPLIT_ATTEMPTS", c.value);
        EXPECT_EQ(video_split_settings_from_env().split_attempts, c.attempts) << (c.value ? c.value : "unset");
    }
}

TEST(VideoSplitSettings, MegabytesBecomeBytesAndTheTargetStaysBelowTheUploadLimit) {
    {
        const auto defaults = video_split_settings_from_env();
        EXPECT_EQ(defaults.max_upload_bytes, kLimit);
        // 85 × 1,048,576 bytes, five megabytes under the upload limit.
        EXPECT_EQ(defaults.target_chunk_bytes, 89'128'960u);
        EXPECT_EQ(defaults.min_chunk_secs, 15u);
        EXPECT_EQ(defaults.max_chunk_secs, 120u);
    }
    {
        ScopedEnv upload("VIDEO_ANALYSIS_MAX_UPLOAD_MB", "50");
        // The target is the smaller of its own setting and the limit less one megabyte: min(85, 50
        // - 1) = 49.
        EXPECT_EQ(video_split_settings_from_env().target_chunk_bytes, 49 * kBytesPerMegabyte);
    }
    {
        ScopedEnv upload("VIDEO_ANALYSIS_MAX_UPLOAD_MB", "0");
        // One megabyte less than zero stops at zero. Unsigned wrapping would instead produce a
        // huge target that no chunk could reach.
        EXPECT_EQ(video_split_settings_from_env().target_chunk_bytes, 0u);
    }
    {
        // Megabytes whose bytes pass 64 bits count as the most bytes there are.
        ScopedEnv upload("VIDEO_ANALYSIS_MAX_UPLOAD_MB", "18446744073709551615");
        // The target needs a huge value as well, or its default of 85 MB would be the smaller one
        // and hide how the limit is handled.
        ScopedEnv target("VIDEO_ANALYSIS_TARGET_CHUNK_MB", "18446744073709551615");
        const auto settings = video_split_settings_from_env();
        EXPECT_EQ(settings.max_upload_bytes, std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(settings.target_chunk_bytes, std::numeric_limits<std::uint64_t>::max() - kBytesPerMegabyte);
    }
}

TEST(VideoSplitPlan, AChunkHoldsAboutTheTargetAtTheAverageBitRate) {
    const VideoSplitSettings defaults;
    const struct {
        std::uint64_t size;
        std::int64_t duration_ms;
        std::uint32_t secs;
    } cases[] = {
        {600'000'000, 600'000, 89},       // floor(89,128,960 × 8 ÷ 8,000,000)
        {2'000'000'000, 3'600'000, 120},  // 160 s, clamped to the maximum
        {0, 600'000, 120},                // unknown size
        {600'000'000, 0, 120},            // unknown duration
        {600'000'000, -5, 120},
        {10'000'000'000, 500, 15},        // a duration below one second counts as one; the minimum holds
    };
    // The length is target × 8 ÷ bit rate, rounded down and then held between 15 and 120 s. For
    // the second row the rate is 2,000,000,000 × 8 ÷ 3600, about 4.44 million bits per second,
    // which gives 160 s before the cut to 120.
    for (const auto& c : cases) EXPECT_EQ(plan_chunk_secs(c.size, c.duration_ms, defaults), c.secs) << c.size;

    // Bounds the wrong way round are used in order: 89 s lies between 30 and 200.
    VideoSplitSettings crossed;
    crossed.min_chunk_secs = 200;
    crossed.max_chunk_secs = 30;
    EXPECT_EQ(plan_chunk_secs(600'000'000, 600'000, crossed), 89u);
    EXPECT_EQ(plan_chunk_secs(2'000'000'000, 3'600'000, crossed), 160u);
    // Without a size or duration the longest length is used, and with swapped bounds that is the
    // larger of the two, 200.
    EXPECT_EQ(plan_chunk_secs(0, 0, crossed), 200u);
    // Scaling 40 s down for a chunk of 400 MB gives less than 10 s, so the smaller bound of 30
    // applies.
    EXPECT_EQ(smaller_chunk_secs(40, 400'000'000, crossed), 30u);
}

TEST(VideoSplitPlan, ARecutAimsBelowTheTargetAndIsAlwaysShorter) {
    const VideoSplitSettings defaults;
    // The results fit length × target ÷ size × 0.9, rounded down: 120 × 89,128,960 ÷ 100,000,000 ×
    // 0.9 = 96.3, so 96. The tenth taken off leaves room for chunks denser than the average.
    EXPECT_EQ(smaller_chunk_secs(120, 100'000'000, defaults), 96u);
    // The scaled length would be about 3 s, so the minimum of 15 takes over.
    EXPECT_EQ(smaller_chunk_secs(16, 400'000'000, defaults), 15u);
    // A chunk barely over the limit still shortens by a second.
    EXPECT_EQ(smaller_chunk_secs(100, kLimit + 1, defaults), 84u);
    EXPECT_EQ(smaller_chunk_secs(60, 89'128'961, defaults), 53u);
    // At the minimum the length cannot shrink any further and stays 15, so cutting again would not
    // help; the number of attempts is what ends the retries.
    EXPECT_EQ(smaller_chunk_secs(15, 200'000'000, defaults), 15u);
}

// The limit itself is allowed. The log holds one cut, at the planned 89 s, so reaching it exactly
// does not trigger a second one.
TEST_F(SplitForGemini, AChunkOfExactlyTheUploadLimitPassesAtTheFirstCut) {
    auto chunks = split(std::to_string(kLimit), 600'000'000, 600'000);
    ASSERT_TRUE(chunks) << chunks.error().to_string();
    ASSERT_EQ(chunks->size(), 1u);
    EXPECT_EQ(fs::file_size(chunks->front().path), kLimit);
    EXPECT_EQ(cutter_.segment_times(), std::vector<std::string>{"89"});
}

TEST_F(SplitForGemini, OneByteMoreCutsAgainShorterInAnEmptiedDirectory) {
    // The first cut yields 100,000,000 bytes, above the limit, and the second exactly the limit.
    // The plan starts at the maximum of 120 s and the oversized chunk brings it down to 96.
    auto chunks = split(fmt::format("100000000 {}", kLimit), 2'000'000'000, 3'600'000);
    ASSERT_TRUE(chunks) << chunks.error().to_string();
    EXPECT_EQ(cutter_.segment_times(), (std::vector<std::string>{"120", "96"}));
    ASSERT_EQ(chunks->size(), 1u);
    EXPECT_EQ(chunks->front().end_ms, 3000); // the clip's probed duration caps the range

    fs::create_directories(dir_.path() / "second");
    // A cutter in another directory starts with an empty log, so its runs count from one again.
    // With the old log this would be run 3 and get the last size at once, never the oversized one.
    cutter_ = ScriptedCutter(dir_.path() / "second");
    auto again = split(fmt::format("{} {}", kLimit + 1, kLimit), 600'000'000, 600'000);
    ASSERT_TRUE(again) << again.error().to_string();
    // One byte too many is enough: 89 × 89,128,960 ÷ 94,371,841 × 0.9 = 75.6, so 75.
    EXPECT_EQ(cutter_.segment_times(), (std::vector<std::string>{"89", "75"}));
}

TEST_F(SplitForGemini, ThreeOversizedCutsFailNamingTheLimit) {
    // A single size is repeated for every run, so no cut can ever pass and the default of three
    // attempts is used up.
    auto chunks = split("200000000", 2'000'000'000, 3'600'000);
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error().to_string(),
              "Processing error: Video chunks exceed the 90 MB upload limit. Try a shorter or lower-quality video.");
    // Each length follows from the one before: 120 × 0.4456 × 0.9 = 48.1 and 48 × 0.4456 × 0.9 =
    // 19.2. No fourth cut is made after the third fails.
    EXPECT_EQ(cutter_.segment_times(), (std::vector<std::string>{"120", "48", "19"}));
}

TEST_F(SplitForGemini, NoAttemptsFailAtOnceWithoutCutting) {
    VideoSplitSettings none;
    // Zero attempts is a setting the environment can produce, so it needs an answer of its own:
    // the general failure text, since no chunk was ever measured against the limit.
    none.split_attempts = 0;
    auto chunks = split("1", 600'000'000, 600'000, 10.0f, none);
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error().to_string(), "Processing error: Failed to split video for Gemini analysis.");
    EXPECT_TRUE(cutter_.cuts().empty());
    // The failure comes before the chunk directory is made, so there is nothing to clean up.
    EXPECT_FALSE(fs::exists(chunk_dir_));
}

TEST_F(SplitForGemini, AFailedCutNamesFfmpegsErrorInsideTheSplitText) {
    auto chunks = split("1", 600'000'000, 600'000, 10.0f, {}, true);
    ASSERT_FALSE(chunks);
    // The inner error is embedded with its own prefix, so "Processing error:" appears twice. The
    // line break at the end is the one echo wrote to stderr, passed on untrimmed.
    EXPECT_EQ(chunks.error().to_string(),
              "Processing error: Failed to split video: Processing error: FFmpeg segmentation failed: no such codec\n");
}

TEST_F(SplitForGemini, BelowOneFramePerSecondTheChunksAreReencodedToMp4) {
    ASSERT_TRUE(split("10", 1000, 2000, 0.5f));
    ASSERT_TRUE(split("10", 1000, 2000, 30.0f));
    // NaN is not below 1, so it takes the copying path like an ordinary rate; passing it on to the
    // fps filter would not give a usable number.
    ASSERT_TRUE(split("10", 1000, 2000, std::numeric_limits<float>::quiet_NaN()));
    // One log collects all three splits. Each passes at its first cut, so line n belongs to the
    // n-th call above.
    const auto cuts = cutter_.cuts();
    ASSERT_EQ(cuts.size(), 3u);
    EXPECT_NE(cuts[0].find("-vf fps=0.5 -c:v libx264 -preset veryfast -crf 28 -g 60 -an -f segment -segment_format mp4"),
              std::string::npos)
        << cuts[0];
    EXPECT_NE(cuts[1].find("-c copy -map 0 -f segment -segment_format mp4"), std::string::npos) << cuts[1];
    EXPECT_NE(cuts[2].find("-c copy -map 0"), std::string::npos) << cuts[2];
}

TEST_F(SplitForGemini, TheRealFfmpegCutsAtEverySecondAndTheRangesFollowTheChunks) {
    VideoSplitSettings short_chunks;
    // Equal bounds force one-second chunks whatever the plan works out. The size and duration are
    // passed as 0, which would otherwise select the longest length.
    short_chunks.min_chunk_secs = 1;
    short_chunks.max_chunk_secs = 1;
    auto real = utils::media::ffmpeg::SplitTools{platform::process::Command(bundled_tool("ffmpeg")),
                                                 platform::process::Command(bundled_tool("ffprobe"))};
    auto clip = make_clip(dir_.path(), "three.mp4", 3);
    // At 10 frames per second the streams are copied, and a copy can only be cut at a key frame,
    // so the three chunks also depend on where the clip has them.
    auto chunks = on_global(split_video_for_gemini_with(real, short_chunks, clip, chunk_dir_, 0, 0, 10.0f));
    ASSERT_TRUE(chunks) << chunks.error().to_string();
    ASSERT_EQ(chunks->size(), 3u);
    // The ranges must join without gaps: each chunk starts where the previous one ends, and the
    // index matches the number in its file name.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*chunks)[i].index, i);
        EXPECT_EQ((*chunks)[i].path, chunk_dir_ / fmt::format("chunk_{:05}.mp4", i));
        EXPECT_EQ((*chunks)[i].start_ms, static_cast<std::int64_t>(i) * 1000);
        EXPECT_EQ((*chunks)[i].end_ms, static_cast<std::int64_t>(i + 1) * 1000);
    }
}

TEST(VideoChunkCleanup, TheGuardRemovesItsDirectoryAndSkipsOneThatNeverExisted) {
    tovalo::testing::TempDir dir;
    // Capturing has to start before the first guard goes out of scope, or a warning from its
    // destructor would be missed.
    platform::log::capture_start();
    const auto made = dir.path() / "chunks";
    // A file inside a subfolder means the guard must delete recursively; removing only an empty
    // directory would fail here.
    fs::create_directories(made / "nested");
    std::ofstream(made / "nested" / "chunk_00000.mp4") << "x";
    { cleanup::CleanupGuard guard(made); }
    EXPECT_FALSE(fs::exists(made));
    { cleanup::CleanupGuard guard(dir.path() / "never"); }
    // The log is searched once for both guards. A directory that never existed counts as already
    // removed and must not produce the warning.
    EXPECT_EQ(platform::log::capture_take().find("Failed to cleanup chunk directory"), std::string::npos);
}

} // namespace
} // namespace tovalo::commands::media::video_analysis::chunks::splitting
