// How ffmpeg and ffprobe are given a file: the program's own sniff picks the
// demuxer or refuses the file, and the child reads exactly the bytes it is
// given on its standard input.
#include "utils/media/ffmpeg/input.hpp"

#include "platform/process/child.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>

namespace tovalo::utils::media::ffmpeg {
namespace {

using namespace std::chrono_literals;
using platform::process::Command;
using tovalo::testing::run_async;
namespace fs = std::filesystem;

// A literal with the zero bytes it holds.
template <std::size_t N>
std::string raw(const char (&text)[N]) {
    return std::string(text, N - 1);
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(MediaSniff, KnownContainersArePinnedAndEverythingElseIsRefused) {
    const std::string ts = "\x47" + std::string(187, '\0') + "\x47" + std::string(20, '\0');
    const struct {
        std::string name;
        std::string head;
        std::optional<MediaContainer> container;
    } cases[] = {
        {"mp4", raw("\0\0\0\x18" "ftypisom"), MediaContainer::Mov},
        {"quicktime without ftyp", raw("\0\0\0\x08" "wide"), MediaContainer::Mov},
        {"webm", raw("\x1A\x45\xDF\xA3\x9F"), MediaContainer::Matroska},
        {"ogg", raw("OggS\0"), MediaContainer::Ogg},
        {"flac", raw("fLaC\0\0\0\x22"), MediaContainer::Flac},
        {"wav", raw("RIFF\x24\0\0\0WAVEfmt "), MediaContainer::Wav},
        {"avi", raw("RIFF\x24\0\0\0AVI LIST"), MediaContainer::Avi},
        {"webp", raw("RIFF\x24\0\0\0WEBPVP8 "), MediaContainer::Webp},
        {"png", raw("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"), MediaContainer::Png},
        {"jpeg", raw("\xFF\xD8\xFF\xE0"), MediaContainer::Jpeg},
        {"gif", raw("GIF89a\x01\0"), MediaContainer::Gif},
        {"bmp", "BM" + std::string(20, '\0'), MediaContainer::Bmp},
        {"tiff", raw("II*\0\x08\0\0\0"), MediaContainer::Tiff},
        {"mpeg-ts", ts, MediaContainer::MpegTs},
        {"mp3 frame", bytes({0xFF, 0xFB, 0x90, 0x64}), MediaContainer::Mp3},
        {"adts frame", bytes({0xFF, 0xF1, 0x50, 0x80}), MediaContainer::Aac},
        {"hls playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n/outside/secret.ts\n", std::nullopt},
        {"concat list", "ffconcat version 1.0\nfile 9\n", std::nullopt},
        {"bare concat list", "file '/outside/secret.png'\n", std::nullopt},
        {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
        {"text", "video bytes", std::nullopt},
        {"one transport packet", "\x47" + std::string(20, '\0'), std::nullopt},
        {"reserved mpeg version", bytes({0xFF, 0xEB, 0x90, 0x64}), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff_media_container(c.head), c.container) << c.name;
    for (auto container : {MediaContainer::Mov, MediaContainer::Png, MediaContainer::Jpeg, MediaContainer::MpegTs})
        EXPECT_FALSE(demuxer_name(container).empty());
    EXPECT_EQ(demuxer_name(MediaContainer::Mov), "mov");
    EXPECT_EQ(demuxer_name(MediaContainer::Png), "png_pipe");
}

// A file written in a temporary folder, opened as a media input.
Result<MediaInput> input_of(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    return MediaInput::open(path);
}

TEST(MediaSniff, AnId3TagIsLookedPastForTheAudioFramesOnly) {
    tovalo::testing::TempDir dir;
    const std::string tag = raw("ID3\x04\0\0") + bytes({0, 0, 1, 0}) + std::string(128, 't');  // 128 bytes of frames
    auto mp3 = input_of(dir.path() / "a.mp3", tag + bytes({0xFF, 0xFB, 0x90, 0x64}) + "frames");
    ASSERT_TRUE(mp3) << mp3.error().to_string();
    EXPECT_EQ(mp3->container(), MediaContainer::Mp3);
    auto aac = input_of(dir.path() / "a.aac", tag + bytes({0xFF, 0xF1, 0x50, 0x80}));
    ASSERT_TRUE(aac) << aac.error().to_string();
    EXPECT_EQ(aac->container(), MediaContainer::Aac);
    // Behind a tag, a playlist or a video is still refused.
    for (const std::string& behind : {std::string("#EXTM3U\n/outside/a.ts\n"), raw("\0\0\0\x18" "ftypisom")}) {
        auto refused = input_of(dir.path() / "b.mp3", tag + behind);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::ValidationError);
        EXPECT_EQ(refused.error().detail(), kMediaFormatNotAccepted);
    }
}

TEST(MediaInput, TheChildReadsOnlyTheGivenBytesOnAPipeAndNamesNoFile) {
    tovalo::testing::TempDir dir;
    const fs::path path = dir.path() / "clip.mp4";
    const std::string head = raw("\0\0\0\x18" "ftypisom\0\0\0\0isommp41");
    std::ofstream(path, std::ios::binary) << head << std::string(200'000, 'm') << "APPENDED";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto file = std::make_shared<const platform::process::UniqueFd>(fd);
    // Admitted at 100 024 bytes: what was appended after that is not given.
    auto input = MediaInput::of_descriptor(file, 100'024);
    ASSERT_TRUE(input) << input.error().to_string();
    EXPECT_EQ(input->arguments(),
              (std::vector<std::string>{"-protocol_whitelist", "cache,pipe", "-f", "mov", "-i", "cache:pipe:0"}));
    // The descriptor's offset is the caller's: it is neither used nor moved.
    ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
    auto ran = run_async(run_on_input(Command("/bin/sh").args({"-c", "wc -c"}), *input, 30s));
    ASSERT_TRUE(ran) << ran.error().to_string();
    ASSERT_TRUE(*ran);
    const std::string out = (*ran)->stdout_bytes;
    EXPECT_TRUE(out.starts_with("100024\n")) << out;
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7);

    // A child that never reads and never ends is killed at the bound.
    auto stuck = run_async(run_on_input(Command("/bin/sh").args({"-c", "exec sleep 600"}), *input, 300ms));
    ASSERT_TRUE(stuck) << stuck.error().to_string();
    EXPECT_FALSE(*stuck);
}

TEST(MediaInput, OnlyARegularFileOfAKnownFormatIsOpened) {
    tovalo::testing::TempDir dir;
    auto playlist = input_of(dir.path() / "clip.mp4", "#EXTM3U\n#EXTINF:2.0,\n/outside/secret.ts\n");
    ASSERT_FALSE(playlist);
    EXPECT_EQ(playlist.error().detail(), kMediaFormatNotAccepted);
    auto folder = MediaInput::open(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().detail(), "Media file is not a regular file");
    auto missing = MediaInput::open(dir.path() / "missing.mp4");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().detail().starts_with("Failed to open media file: ")) << missing.error().detail();
}

} // namespace
} // namespace tovalo::utils::media::ffmpeg
