// The video metadata command through the program's dispatcher, on a clip the
// system's ffmpeg generates and measured by its ffprobe.
#include "commands/media/video_utils/metadata.hpp"

#include "commands/media/media_commands_fixture.hpp"

namespace tovalo::commands::media::video_utils {
namespace {

using nlohmann::json;

class VideoMetadataCommandTest : public testing::MediaCommandsTest {};

TEST_F(VideoMetadataCommandTest, AGeneratedClipAnswersDurationPathAsPassedAndSize) {
    make_clip(dir_.path() / "clips" / "clip.mp4");
    // Passed with a "." component: answered exactly so.
    const auto passed = (dir_.path() / "clips" / "." / "clip.mp4").string();
    auto answer = call("get_video_metadata_command", json{{"path", passed}});
    ASSERT_TRUE(answer.ok) << answer.json;
    const auto size = std::filesystem::file_size(dir_.path() / "clips" / "clip.mp4");
    EXPECT_EQ(answer.json, R"({"duration":2000,"path":")" + passed + R"(","size":)" + std::to_string(size) + "}");
}

TEST_F(VideoMetadataCommandTest, FailuresAreAnsweredAsPlainText) {
    auto missing = call("get_video_metadata_command", json{{"path", (dir_.path() / "none.mp4").string()}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(json_of(missing), "Video file not found");

    write_file(dir_.path() / "text.mp4", "not a video");
    auto unreadable = call("get_video_metadata_command", json{{"path", (dir_.path() / "text.mp4").string()}});
    ASSERT_FALSE(unreadable.ok);
    EXPECT_TRUE(json_of(unreadable).get<std::string>().starts_with("Failed to probe video duration: Processing error: "))
        << unreadable.json;
}

} // namespace
} // namespace tovalo::commands::media::video_utils
