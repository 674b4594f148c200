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
// playlist or a concat list under a video's name is not accepted.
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

// Media of the common containers that no single look at their first bytes
// tells apart: ffprobe picks the demuxer among those that read their one file.
TEST_F(VideoMetadataCommandTest, OrdinaryMediaOfEveryCommonContainerIsMeasured) {
    const auto make = [&](const std::filesystem::path& out, std::vector<std::string> args) {
        std::vector<std::string> all{"-v", "error", "-y"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(out.string());
        auto r = platform::process::run(platform::process::Command(bundled("ffmpeg")).args(std::move(all)),
                                        std::chrono::seconds(60));
        ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error().to_string());
    };
    const std::vector<std::string> clip = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-f",
                                           "lavfi", "-i", "sine=frequency=440:duration=2", "-shortest"};
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = clip;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const auto dir = dir_.path() / "media";
    std::filesystem::create_directories(dir);
    make(dir / "camera.m2ts", with({"-f", "mpegts", "-mpegts_m2ts_mode", "1"}));
    make(dir / "dvd.mpg", with({"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpeg"}));
    make(dir / "old.flv", with({"-f", "flv"}));
    make(dir / "windows.wmv", with({"-c:v", "wmv2", "-c:a", "wmav2", "-f", "asf"}));
    make(dir / "tone.aiff", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"});
    make(dir / "tagged.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-id3v2_version", "3"});
    // A second ID3 tag in front, and zero padding between the tag and the frames.
    const std::string mp3 = read_file(dir / "tagged.mp3");
    ASSERT_TRUE(mp3.starts_with("ID3"));
    std::size_t tagged = 0;
    for (std::size_t i = 6; i < 10; ++i) tagged = (tagged << 7) | (static_cast<unsigned char>(mp3[i]) & 0x7F);
    tagged += 10;
    const std::string title = std::string("TIT2\0\0\0\x06\0\0\0", 11) + "Hello";
    const std::string tag = std::string("ID3\x03\0\0\0\0\0", 9) + static_cast<char>(title.size()) + title;
    write_file(dir / "two-tags.mp3", tag + mp3);
    write_file(dir / "padded.mp3", mp3.substr(0, tagged) + std::string(3000, '\0') + mp3.substr(tagged));

    for (const char* name : {"camera.m2ts", "dvd.mpg", "old.flv", "windows.wmv", "tone.aiff", "two-tags.mp3", "padded.mp3"}) {
        SCOPED_TRACE(name);
        auto answer = call("get_video_metadata_command", json{{"path", (dir / name).string()}});
        ASSERT_TRUE(answer.ok) << answer.json;
        const auto duration = json::parse(answer.json)["duration"].get<std::int64_t>();
        EXPECT_GE(duration, 1900);
        EXPECT_LE(duration, 2200);
    }
}

} // namespace
} // namespace tovalo::commands::media::video_utils
