// Remuxing the application's own videos: which paths are accepted, a real
// stream copy with the system's ffmpeg, and a failing ffmpeg (the fake).
#include "commands/media/ffmpeg/remux_sources.hpp"

#include "commands/media/media_commands_fixture.hpp"
#include "utils/media/ffmpeg/remux.hpp"

#include <sys/stat.h>

namespace tovalo::commands::media::ffmpeg {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::process::Command;

// The first bytes of an MP4 file: the container is known, the rest is not a video.
const std::string kMp4Head("\0\0\0\x18" "ftypisom\0\0\0\0isommp41", 24);

// Case is ignored and the last extension decides, so archive.tar.mp4 passes and clip.mp4.bak does
// not. A name such as .mp4 is a hidden file without an extension, and the \xff case shows that an
// extension that is not valid UTF-8 is refused rather than causing a failure.
TEST(RemuxSources, OnlyTheLastExtensionCountsAndOnlyMp4AndWebm) {
    const struct {
        const char* path;
        bool supported;
    } cases[] = {
        {"/v/clip.MP4", true}, {"/v/clip.WebM", true}, {"/v/archive.tar.mp4", true}, {"/v/clip.mov", false},
        {"/v/clip", false},    {"/v/.mp4", false},     {"/v/clip.", false},          {"/v/clip.mp4.bak", false},
        {"/v/mp4", false},     {"/v/clip.\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_supported_remux_extension(c.path), c.supported) << c.path;
}

// The suffix goes between the stem and the last extension, whose case is kept; a path without an
// extension gets .webm. Staying in the video's own folder keeps the final rename within one
// directory.
TEST(RemuxSources, TheTemporaryFileSitsBesideTheVideo) {
    using utils::media::ffmpeg::remux_temp_path;
    EXPECT_EQ(remux_temp_path("/v/clip.MP4"), fs::path("/v/clip_remuxed_temp.MP4"));
    EXPECT_EQ(remux_temp_path("/v/recording.mp4"), fs::path("/v/recording_remuxed_temp.mp4"));
    EXPECT_EQ(remux_temp_path("/v/archive.tar.webm"), fs::path("/v/archive.tar_remuxed_temp.webm"));
    EXPECT_EQ(remux_temp_path("/v/noext"), fs::path("/v/noext_remuxed_temp.webm"));
}

class RemuxCommandTest : public testing::MediaCommandsTest {
protected:
    fs::path videos() const { return local_data() / "videos"; }
    fs::path previews() const { return cache() / "media-previews"; }
    // Folds both outcomes into one string for simple comparison: "ok:" plus the JSON result, or
    // the bare error text. This command's errors are plain JSON strings, not objects with a code;
    // get<std::string>() would throw on an object.
    std::string remux(const fs::path& path) {
        auto answer = call("remux_video_command", json{{"path", path.string()}});
        return answer.ok ? "ok:" + answer.json : json_of(answer).get<std::string>();
    }
    static constexpr std::string_view kOutside = "Video file is outside app-owned recording/cache directories";
};

// Folders that do not exist are left out rather than reported as errors. The videos folder comes
// first in the list although it is created second here, so the order is fixed, and the roots are
// canonical so that resolved paths can be compared with them.
TEST_F(RemuxCommandTest, TheRootsAreTheOnesThatExist) {
    EXPECT_EQ(allowed_remux_roots(*shell_).value(), std::vector<fs::path>{});
    fs::create_directories(previews());
    EXPECT_EQ(allowed_remux_roots(*shell_).value(), std::vector<fs::path>{fs::canonical(previews())});
    fs::create_directories(videos());
    EXPECT_EQ(allowed_remux_roots(*shell_).value(),
              (std::vector<fs::path>{fs::canonical(videos()), fs::canonical(previews())}));
}

TEST_F(RemuxCommandTest, PathsAreCheckedInOrderBeforeAnythingIsWritten) {
    // No root exists yet: every video is outside.
    write_file(dir_.path() / "elsewhere" / "clip.mp4", "not a video");
    EXPECT_EQ(remux(dir_.path() / "elsewhere" / "clip.mp4"), kOutside);

    write_file(videos() / "clip.mov", "x");
    write_file(videos() / "clip.mp4", "x");
    // A folder whose name merely begins like the root's must not pass, so the comparison has to go
    // by whole path components, not by string prefix.
    fs::create_directories(dir_.path() / "videos-old");
    write_file(dir_.path() / "videos-old" / "clip.mp4", "x");
    // This link lies inside a root but points outside it. The target decides, otherwise a link
    // could get a foreign file rewritten.
    fs::create_symlink(dir_.path() / "elsewhere" / "clip.mp4", videos() / "link.mp4");
    // Each path fails at a different stage: not absolute, unsupported extension, missing file,
    // then outside the roots. The .mov file exists inside a root, so its extension alone is what
    // refuses it.
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"videos/clip.mp4", "Video file path must be absolute"},
        {(videos() / "clip.mov").string(), "Video file extension is not supported for remuxing"},
        {(videos() / "missing.mp4").string(), "Video file does not exist"},
        {(videos() / "link.mp4").string(), std::string(kOutside)},
        {(dir_.path() / "videos-old" / "clip.mp4").string(), std::string(kOutside)},
    };
    for (const auto& c : cases) EXPECT_EQ(remux(c.path), c.message) << c.path;
    EXPECT_EQ(read_file(dir_.path() / "elsewhere" / "clip.mp4"), "not a video");
}

TEST_F(RemuxCommandTest, AnOwnedVideoIsRewrittenInPlaceThroughItsTemporaryFile) {
    const auto clip = videos() / "clip.MP4";
    make_clip(clip);
    const auto before = read_file(clip);
    // The struct keyword is required, because stat is also the name of a function.
    struct stat original {};
    ASSERT_EQ(::stat(clip.c_str(), &original), 0);

    EXPECT_EQ(remux(clip), "ok:null");
    struct stat rewritten {};
    ASSERT_EQ(::stat(clip.c_str(), &rewritten), 0);
    // The temporary file and the original exist side by side until the rename, so the new inode
    // number cannot be a reused one.
    EXPECT_NE(rewritten.st_ino, original.st_ino); // a new file renamed over the old
    // The single name left also shows that the temporary file is gone and that the upper-case
    // extension survived.
    EXPECT_EQ(names_in(videos()), std::vector<std::string>{"clip.MP4"});

    // Still a two-second video.
    auto metadata = call("get_video_metadata_command", json{{"path", clip.string()}});
    ASSERT_TRUE(metadata.ok) << metadata.json;
    // The duration is in milliseconds. Reading it back proves that the result is a playable
    // container and not merely a replaced file.
    EXPECT_EQ(json_of(metadata)["duration"], 2000);
}

// The counterpart of the refused link: this one lies outside the roots but resolves into the
// previews folder. Both tests together show that the location of the resolved file counts, not
// that of the link.
TEST_F(RemuxCommandTest, AVideoReachedThroughALinkIntoARootIsAccepted) {
    make_clip(previews() / "preview.webm.mp4");
    fs::create_directories(dir_.path() / "links");
    fs::create_symlink(previews() / "preview.webm.mp4", dir_.path() / "links" / "p.mp4");
    EXPECT_EQ(remux(dir_.path() / "links" / "p.mp4"), "ok:null");
    EXPECT_EQ(names_in(previews()), std::vector<std::string>{"preview.webm.mp4"});
}

TEST_F(RemuxCommandTest, AFailingFfmpegLeavesTheVideoAndNoTemporaryFile) {
    const auto clip = videos() / "clip.mp4";
    // The tail is recognizable text, so comparing the bytes later detects any change to the video.
    write_file(clip, kMp4Head + "original bytes");
    const struct {
        std::string options;
    } cases[] = {{"--fake-output --fake-stderr 5 --fake-exit 1"}, {"--fake-exit-early 3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        auto fake = Command(TOVALO_FAKE_FFMPEG).env("TOVALO_FAKE_FFMPEG_OPTIONS", c.options);
        // Calls the function behind the command directly, since this is where another ffmpeg can
        // be passed in. The path checks still run, so the clip has to lie in the videos folder.
        auto remuxed = await(remux_app_owned_video(shell_, clip.string(), fake));
        ASSERT_FALSE(remuxed);
        // Compares the beginning alone, because what follows depends on how the fake ended: with
        // exit code 1 after writing to stderr, or early with code 3.
        EXPECT_TRUE(remuxed.error().starts_with("Failed to remux video: Processing error: FFmpeg remuxing failed: "))
            << remuxed.error();
        EXPECT_EQ(read_file(clip), kMp4Head + "original bytes");
        EXPECT_EQ(names_in(videos()), std::vector<std::string>{"clip.mp4"});
    }
}

TEST_F(RemuxCommandTest, AStuckFfmpegIsKilledAtItsLimit) {
    const auto clip = videos() / "clip.mp4";
    write_file(clip, kMp4Head + "original bytes");
    auto fake = Command(TOVALO_FAKE_FFMPEG).env("TOVALO_FAKE_FFMPEG_OPTIONS", "--fake-output --fake-hang");
    // Goes one level lower, where the time limit is a parameter; 300 ms keeps the test short. The
    // fake is told to hang, so the call can return only through the deadline.
    auto remuxed = await(utils::media::ffmpeg::remux_video_in_place_with(fake, clip, std::chrono::milliseconds(300)));
    ASSERT_FALSE(remuxed);
    EXPECT_EQ(remuxed.error().detail(), "Failed to run ffmpeg for remuxing: deadline of 300 milliseconds elapsed");
    // A timeout must clean up as an ordinary failure does: original bytes intact and no temporary
    // file beside them.
    EXPECT_EQ(read_file(clip), kMp4Head + "original bytes");
    EXPECT_EQ(names_in(videos()), std::vector<std::string>{"clip.mp4"});
}

TEST_F(RemuxCommandTest, ArgumentsAreDecodedFirst) {
    // With no path argument the call fails while its arguments are decoded, before any path check,
    // so the message names the command instead of a problem with the file.
    auto answer = call("remux_video_command", json::object());
    ASSERT_FALSE(answer.ok);
    EXPECT_NE(json_of(answer).get<std::string>().find("for command `remux_video_command`"), std::string::npos);
}

} // namespace
} // namespace tovalo::commands::media::ffmpeg
