// The extraction pipeline against the scripted Gemini API: its checks in
// order, the key, the two roads of a local file, and the links.
#include "commands/media/video_analysis/extraction/extract.hpp"

#include "commands/media/video_analysis/video_fixture.hpp"

#include <gtest/gtest.h>

namespace tovalo::commands::media::video_analysis::extraction {
namespace {

using namespace std::chrono_literals;
using testing::json;
using testing::on_global;
using tovalo::testing::FakeGeminiApi;
using tovalo::testing::Reply;
namespace fs = std::filesystem;

// Equals 19 MiB, 19 * 1,048,576 bytes. The limit belongs to the upload side: a file of exactly
// this size is uploaded, and one of 19,922,943 bytes still travels inside the request. The two
// local file tests sit on either side of that edge.
constexpr std::uint64_t kInlineLimit = 19'922'944;

class VideoExtraction : public testing::VideoCommandTest {
protected:
    // Runs one extraction to its end and hands back its result. The intent is fixed to Tutorial.
    // The default goal has a blank at each end on purpose, so a test that finds "fix the build" in
    // the prompt or the context also proves the trimming.
    Result<VideoExtractionCommandResponse> extract(VideoExtractionSource source, std::string goal = " fix the build ",
                                                   std::string project = "/p") {
        return on_global(extract_video_context(shell_, {std::move(source), GeminiVideoExtractionIntent::Tutorial, std::move(goal)},
                                               std::move(project)));
    }
    // Parses the body of each POST to the interactions endpoint, in the order the fake API reports
    // them. A body that is not JSON makes parse throw, which fails the test.
    std::vector<json> interactions() const {
        std::vector<json> out;
        for (const auto& r : gemini_->requests_to("POST", "/v1beta/interactions")) out.push_back(json::parse(r.body));
        return out;
    }
};

// The key is stored only after the first three calls, so the first two break the key check as well
// as their own. Getting the project or goal message there proves that those checks run before the
// key is looked up.
TEST_F(VideoExtraction, BlankProjectOrGoalAndAMissingKeyFailInThatOrder) {
    gemini({});
    const LocalVideoSource source{"/v.mp4"};
    EXPECT_EQ(extract(source, "goal", "  ").error().to_string(), "Validation error: Project directory is required");
    EXPECT_EQ(extract(source, "\n", "/p").error().to_string(), "Validation error: Video extraction goal is required");
    const auto no_key = extract(source);
    EXPECT_EQ(no_key.error().code(), "KEYRING_ERROR");
    EXPECT_EQ(no_key.error().to_string(),
              "Keyring error: Gemini API key is not configured. Save it in Settings before extracting video context.");
    put_gemini_key();
    EXPECT_EQ(extract(LocalVideoSource{"relative.mp4"}).error().to_string(),
              "Validation error: Local video path must be absolute.");
    // Refused input must cost no network traffic, neither an upload nor an interaction.
    EXPECT_TRUE(gemini_->requests().empty());
}

TEST_F(VideoExtraction, AYoutubeLinkIsSentNormalisedAndRendered) {
    put_gemini_key("k");
    FakeGeminiApi::Script script;
    script.interactions = {FakeGeminiApi::video_extraction_reply("Fixing builds")};
    gemini(std::move(script));
    auto answer = extract(YoutubeVideoSource{"https://youtu.be/dQw4w9WgXcQ?t=3"});
    ASSERT_TRUE(answer) << answer.error().to_string();
    const auto sent = interactions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["model"], "gemini-3.1-pro-preview");
    EXPECT_EQ(sent[0]["input"][0]["uri"], "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
    // A YouTube link goes out without a type, unlike remote and local videos, whose tests expect
    // mime_type next to the address or data.
    EXPECT_FALSE(sent[0]["input"][0].contains("mime_type"));
    // The tolerance lets the temperature pass through a float on its way: 0.2f widened to double
    // differs from 0.2 by about 3e-9.
    EXPECT_NEAR(sent[0]["generation_config"]["temperature"].get<double>(), 0.2, 1e-6);
    // The line breaks directly around the goal show that it was trimmed before the prompt was
    // built. The prompt builder itself keeps blanks, as its own test in sources_test.cpp expects.
    EXPECT_NE(sent[0]["input"][1]["text"].get<std::string>().find("User goal:\nfix the build\n"), std::string::npos);
    EXPECT_EQ(answer->result.extraction.video_title, "Fixing builds");
    EXPECT_TRUE(answer->context.starts_with("# Video Context\n\nSource: https://www.youtube.com/watch?v=dQw4w9WgXcQ\n"
                                            "Intent: tutorial\nGoal: fix the build\nVideo: Fixing builds\n"))
        << answer->context;

    EXPECT_EQ(extract(YoutubeVideoSource{"https://youtu.be/dQw4w9WgXcQ?list=x"}).error().to_string(),
              "Validation error: Playlist URLs are ambiguous. Select one concrete YouTube video.");
    // Still the one request from the first call: the playlist link was refused before anything was
    // sent.
    EXPECT_EQ(interactions().size(), 1u);
}

TEST_F(VideoExtraction, ARemoteVideoIsSentWithItsDeclaredType) {
    put_gemini_key();
    FakeGeminiApi::Script script;
    script.interactions = {FakeGeminiApi::video_extraction_reply("Remote")};
    gemini(std::move(script));
    // Both the address and the declared type carry stray blanks, and the request must hold
    // neither.
    ASSERT_TRUE(extract(RemoteVideoSource{" https://cdn.example.test/v.webm ", "video/webm "}));
    const auto sent = interactions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["input"][0]["uri"], "https://cdn.example.test/v.webm");
    EXPECT_EQ(sent[0]["input"][0]["mime_type"], "video/webm");
}

// The scripted interaction fails with status 500 after the upload has succeeded. The uploaded file
// must be deleted on that road too, or each failed extraction would leave a file behind at the
// API.
TEST_F(VideoExtraction, AFileOfTheInlineLimitIsUploadedAndDeletedWhateverTheAnswer) {
    put_gemini_key();
    FakeGeminiApi::Script script;
    script.interactions = {Reply::status(500, "model overloaded")};
    auto& fake = gemini(std::move(script));
    const auto big = testing::sparse_file(dir_.path() / "big.mp4", kInlineLimit);
    auto answer = extract(LocalVideoSource{big.string()});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().to_string().find("500"), std::string::npos) << answer.error().to_string();
    EXPECT_EQ(fake.requests_to("POST", "/upload/v1beta/files").size(), 1u);
    EXPECT_EQ(fake.requests_to("DELETE", FakeGeminiApi::kFilePath).size(), 1u);
    const auto sent = interactions();
    ASSERT_EQ(sent.size(), 1u);
    // The model is pointed at the address the upload gave out, not at the local path.
    EXPECT_EQ(sent[0]["input"][0]["uri"], fake.file_uri());
    EXPECT_EQ(sent[0]["input"][0]["mime_type"], "video/mp4");
    EXPECT_NE(platform::log::capture_peek().find(fmt::format(
                  "Using Gemini File API for video extraction from '{}' ({} bytes)", big.string(), kInlineLimit)),
              std::string::npos);
}

TEST_F(VideoExtraction, OneByteLessIsSentInline) {
    put_gemini_key();
    FakeGeminiApi::Script script;
    script.interactions = {FakeGeminiApi::video_extraction_reply("Inline")};
    auto& fake = gemini(std::move(script));
    const auto small = testing::sparse_file(dir_.path() / "small.mov", kInlineLimit - 1);
    // The path is padded, so this call also covers trimming before the file is opened and
    // measured.
    auto answer = extract(LocalVideoSource{"  " + small.string() + " "});
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_TRUE(fake.requests_to("POST", "/upload/v1beta/files").empty());
    EXPECT_TRUE(fake.requests_to("DELETE", FakeGeminiApi::kFilePath).empty());
    const auto sent = interactions();
    ASSERT_EQ(sent.size(), 1u);
    // The type follows the .mov ending of the name and is spelled video/mov.
    EXPECT_EQ(sent[0]["input"][0]["mime_type"], "video/mov");
    // Base64 turns each started group of 3 bytes into 4 characters. Here 19,922,943 bytes are
    // exactly 6,640,981 groups, so the text has 26,563,924 characters. Comparing the length proves
    // that the whole file was sent without holding a second copy to compare with.
    EXPECT_EQ(sent[0]["input"][0]["data"].get<std::string>().size(), (kInlineLimit - 1 + 2) / 3 * 4);
    EXPECT_NE(answer->context.find("Source: " + small.string() + "\n"), std::string::npos);
}

} // namespace
} // namespace tovalo::commands::media::video_analysis::extraction
