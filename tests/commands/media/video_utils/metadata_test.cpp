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

    // A known container that holds no video.
    write_file(dir_.path() / "broken.mp4", std::string("\0\0\0\x18" "ftypisom\0\0\0\0isommp41", 24) + "not a video");
    auto unreadable = call("get_video_metadata_command", json{{"path", (dir_.path() / "broken.mp4").string()}});
    ASSERT_FALSE(unreadable.ok);
    EXPECT_TRUE(json_of(unreadable).get<std::string>().starts_with("Failed to probe video duration: Processing error: "))
        << unreadable.json;
}

// ffprobe reads the bytes of the file named and nothing those bytes name: a
// playlist or a concat list under a video's name is refused before it runs.
TEST_F(VideoMetadataCommandTest, AFileNamingOtherFilesIsNotAcceptedAndNothingItNamesIsMeasured) {
    const auto outside = dir_.path() / "outside" / "secret.mp4";
    make_clip(outside);
    const std::string lists[] = {
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + outside.string() + "\n#EXT-X-ENDLIST\n",
        "ffconcat version 1.0\nfile " + outside.string() + "\n",
        "not a video",
    };
    for (const auto& list : lists) {
        write_file(dir_.path() / "clip.mp4", list);
        auto answer = call("get_video_metadata_command", json{{"path", (dir_.path() / "clip.mp4").string()}});
        ASSERT_FALSE(answer.ok) << answer.json;
        const std::string text = json_of(answer).get<std::string>();
        EXPECT_NE(text.find("This media format is not accepted."), std::string::npos) << text;
        EXPECT_EQ(text.find("duration\":"), std::string::npos) << text;
    }
}

} // namespace
} // namespace tovalo::commands::media::video_utils
