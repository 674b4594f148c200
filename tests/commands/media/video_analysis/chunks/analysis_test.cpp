// The chunk fan-out against the scripted Gemini API: how many requests run at
// once, the order of the joined answers, the summed usage, and the first
// failure in chunk order.
#include "commands/media/video_analysis/chunks/analysis.hpp"

#include "commands/media/video_analysis/video_fixture.hpp"
#include "platform/encoding/base64.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace tovalo::commands::media::video_analysis::chunks::analysis {
namespace {

using namespace std::chrono_literals;
using tovalo::testing::FakeGeminiApi;
using tovalo::testing::ScopedEnv;
using video_analysis::testing::gemini_text;
using video_analysis::testing::on_global;
namespace fs = std::filesystem;

// Feeds real chunk files to the analysis and directs its requests to a scripted fake API, which
// records how many of them overlap.
class ChunkAnalysis : public ::testing::Test {
protected:
    // Chunk files whose bytes are their own names, so that the fake can tell
    // the chunks apart by the base64 of the inline video.
    std::vector<splitting::ChunkEntry> chunk_files(std::size_t n) {
        // Chunk i covers one second, from i × 1000 to (i + 1) × 1000 ms, so chunk 2 is expected to
        // report 2000 to 3000.
        std::vector<splitting::ChunkEntry> chunks;
        for (std::size_t i = 0; i < n; ++i) {
            const auto path = dir_.path() / fmt::format("chunk_{:05}.mp4", i);
            // The stream is a temporary that closes at the end of the statement, so the bytes are
            // on disk before the analysis reads them.
            std::ofstream(path) << marker(i);
            chunks.push_back({i, path, static_cast<std::int64_t>(i) * 1000, static_cast<std::int64_t>(i + 1) * 1000});
        }
        return chunks;
    }
    // The padded number gives every marker the same length, so no marker is the beginning of
    // another and a request body matches one chunk only.
    static std::string marker(std::size_t i) { return fmt::format("video bytes of chunk number {:03}", i); }
    // The base64 text is found in the request only because a chunk file holds the marker and
    // nothing else. Bytes in front of it would shift the encoding and change the text.
    static std::string in_body(std::size_t i) { return platform::encoding::base64_encode(marker(i)); }

    // Skips the splitting step: the chunks are passed in ready made, so the video path in the
    // payload need not exist. Only the frame rate and the number of chunks vary between tests.
    Result<VideoAnalysisCommandResponse> analyze(std::size_t n, float frame_rate) {
        VideoAnalysisPayload payload;
        payload.video_path = "/unused.mp4";
        payload.prompt = "What happened?";
        payload.model = "google/gemini-3.5-flash";
        payload.system_prompt = "system";
        payload.frame_rate = frame_rate;
        return on_global(analyze_video_chunks("key", payload, chunk_files(n)));
    }
    FakeGeminiApi& gemini(FakeGeminiApi::Script script) {
        // The old override goes before the fake it points to. Assigning the new one straight over
        // it would construct the second override while the first is still alive.
        origin_.reset();
        gemini_ = std::make_unique<FakeGeminiApi>(std::move(script));
        origin_ = std::make_unique<ScopedVideoGeminiOriginForTests>(gemini_->origin());
        return *gemini_;
    }

    tovalo::testing::TempDir dir_;
    std::unique_ptr<FakeGeminiApi> gemini_;
    // Declared last and therefore destroyed first, so the override never outlives the fake whose
    // origin it uses.
    std::unique_ptr<ScopedVideoGeminiOriginForTests> origin_;
};

// Fifteen frames per second is the edge: 15 gives two requests at once and 14.9 gives three. NaN
// fails the comparison and lands on three. "+7" is read as a number, but " 4", "four" and "0" are
// ignored and the frame rate decides; a limit of zero would let no request start.
TEST(ChunkConcurrency, TheFrameRateDecidesUnlessTheVariableNamesANumberAboveZero) {
    const struct {
        const char* variable;
        float frame_rate;
        std::uint64_t limit;
    } cases[] = {
        {nullptr, 30.0f, 2}, {nullptr, 15.0f, 2}, {nullptr, 14.9f, 3}, {nullptr, 5.0f, 3},
        {nullptr, std::nanf(""), 3}, {"1", 30.0f, 1}, {"+7", 5.0f, 7}, {"0", 30.0f, 2}, {"0", 5.0f, 3},
        {" 4", 30.0f, 2}, {"four", 5.0f, 3},
    };
    for (const auto& c : cases) {
        ScopedEnv env("VIDEO_ANALYSIS_CHUNK_CONCURRENCY", c.variable);
        EXPECT_EQ(default_chunk_concurrency(c.frame_rate), c.limit) << (c.variable ? c.variable : "unset") << " "
                                                                     << c.frame_rate;
    }
}

// Halves round up, so 12.5 becomes 13, and the limits apply after rounding: 24.4 becomes 24 and
// then 20. NaN has no order and must be caught separately, ending at 1, while infinity is simply
// cut to 20.
TEST(ChunkConcurrency, TheSamplingRateIsTheRoundedFrameRateFromOneToTwenty) {
    const std::pair<float, std::uint32_t> cases[] = {{0.2f, 1},   {0.0f, 1},  {-3.0f, 1},  {12.4f, 12},
                                                     {12.5f, 13}, {19.6f, 20}, {24.4f, 20}, {60.0f, 20},
                                                     {std::nanf(""), 1}, {std::numeric_limits<float>::infinity(), 20}};
    for (const auto& [rate, fps] : cases) EXPECT_EQ(chunk_fps(rate), fps) << rate;
}

TEST_F(ChunkAnalysis, AtThirtyFramesPerSecondTwoRequestsRunAtOnceAtFiveThree) {
    for (const auto& [rate, limit] : {std::pair{30.0f, 2}, std::pair{5.0f, 3}}) {
        FakeGeminiApi::Script script;
        for (int i = 0; i < 6; ++i) script.generate_content.push_back(gemini_text("part"));
        // Long enough that the requests a permit lets go together are read together.
        script.generate_delay = 600ms;
        auto& fake = gemini(std::move(script));
        auto answer = analyze(6, rate);
        ASSERT_TRUE(answer) << answer.error().to_string();
        // Six chunks are more than either limit, so the peak shows the limit and not the number of
        // chunks. With the delay, two at a time takes three rounds and three at a time takes two.
        EXPECT_EQ(fake.max_generate_in_flight(), limit) << rate;
        EXPECT_EQ(fake.requests_to("POST", "/v1beta/models/gemini-3.5-flash:generateContent").size(), 6u);
    }
}

TEST_F(ChunkAnalysis, TheVariableOneAnalysesStrictlyOneAfterAnother) {
    // The variable is read when the analysis runs, so it must be set before that. At 5 frames per
    // second the limit would otherwise be three.
    ScopedEnv one("VIDEO_ANALYSIS_CHUNK_CONCURRENCY", "1");
    FakeGeminiApi::Script script;
    for (int i = 0; i < 3; ++i) script.generate_content.push_back(gemini_text("part"));
    script.generate_delay = 200ms;
    auto& fake = gemini(std::move(script));
    ASSERT_TRUE(analyze(3, 5.0f));
    EXPECT_EQ(fake.max_generate_in_flight(), 1);
}

TEST_F(ChunkAnalysis, AnswersJoinInChunkOrderWhateverOrderTheyFinishIn) {
    FakeGeminiApi::Script script;
    // The first chunk finishes last, the last first.
    script.generate_by_body = {{in_body(0), gemini_text("A", 100, 20, 130), 600ms},
                               {in_body(1), gemini_text("B", 50, 10, 70), 300ms},
                               {in_body(2), gemini_text("C", 0, 0, 999), 0ms}};
    // At 5 frames per second all three requests run at once, so the delays alone set the finishing
    // order C, B, A. Adding up the counts gives 100 + 50 + 0 = 150 and 20 + 10 + 0 = 30, hence a
    // total of 180; the totals stated in the replies would give 1199.
    gemini(std::move(script));
    auto answer = analyze(3, 5.0f);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->analysis, "A\n\nB\n\nC");
    // The replies' own totals are not summed: only prompt and completion counts.
    EXPECT_EQ(answer->usage, (VideoAnalysisUsage{150, 30, 180}));
    ASSERT_EQ(answer->chunks.size(), 3u);
    // The metadata carries the bare file name, without the temporary folder it lies in.
    EXPECT_EQ(answer->chunks[2], (VideoAnalysisChunkMeta{2, 2000, 3000, "chunk_00002.mp4"}));
    // Comparing text instead of parsed JSON also fixes the order of the keys: analysis, usage,
    // chunks.
    EXPECT_TRUE(to_json_text(*answer).starts_with(
        R"({"analysis":"A\n\nB\n\nC","usage":{"promptTokens":150,"completionTokens":30,"totalTokens":180},"chunks":[)"))
        << to_json_text(*answer);
}

// In time, the 500 of chunk 2 arrives first and the 429 of chunk 1 after it. The error must still
// be chunk 1's, because results are examined by position; reporting the earliest failure would
// make the message depend on timing.
TEST_F(ChunkAnalysis, TheFirstFailingChunkInOrderFailsTheRun) {
    FakeGeminiApi::Script script;
    script.generate_by_body = {{in_body(0), gemini_text("A"), 200ms},
                               {in_body(1), tovalo::testing::Reply::status(429, "slow down"), 100ms},
                               {in_body(2), tovalo::testing::Reply::status(500, "broken"), 0ms}};
    gemini(std::move(script));
    auto answer = analyze(3, 5.0f);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().to_string().find("429"), std::string::npos) << answer.error().to_string();
}

TEST_F(ChunkAnalysis, NoChunksGiveAnEmptyAnalysisWithoutChunks) {
    // The fake has no replies scripted, and none are needed since no chunk means no request. The
    // result is a success whose "chunks" key is left out instead of being an empty list.
    gemini({});
    auto answer = analyze(0, 5.0f);
    ASSERT_TRUE(answer);
    EXPECT_EQ(to_json_text(*answer), R"({"analysis":"","usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0}})");
}

TEST(ChunkDirectory, TwoRunsOfOneMillisecondGetDirectoriesOfTheirOwn) {
    std::set<std::string> names;
    // All fifty calls get the same timestamp, and a set drops duplicates, so fifty entries prove
    // that the part after the timestamp differs each time. Two runs sharing a directory would mix
    // their chunks, and the cleanup of one would delete those of the other.
    for (int i = 0; i < 50; ++i) names.insert(chunk_directory_name(1'700'000'000'000));
    EXPECT_EQ(names.size(), 50u);
    EXPECT_TRUE(names.begin()->starts_with("video_chunks_direct_1700000000000-"));
}

} // namespace
} // namespace tovalo::commands::media::video_analysis::chunks::analysis
