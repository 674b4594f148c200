// How ffmpeg and ffprobe are given a file: the child inherits the admitted
// descriptor as its descriptor 3 and nothing else, reads it through its own
// /proc/self/fd/3 up to the admitted size, and the program tells a file no
// accepted demuxer takes from one that is broken inside.
#include "utils/media/ffmpeg/input.hpp"

#include "platform/process/child.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "utils/binaries/bundled.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace tovalo::utils::media::ffmpeg {
namespace {

using namespace std::chrono_literals;
using platform::process::Command;
using tovalo::testing::run_async;
namespace fs = std::filesystem;

// Close-on-exec keeps the descriptor out of children unless it is passed to them on purpose. The
// returned object owns it and closes it with its last user. The check is an EXPECT because a fatal
// assertion can't be used in a function that returns a value.
std::shared_ptr<const platform::process::UniqueFd> open_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    return std::make_shared<const platform::process::UniqueFd>(fd);
}

TEST(MediaInput, TheChildInheritsTheAdmittedDescriptorAloneAndTheCallersOffsetStays) {
    tovalo::testing::TempDir dir;
    const fs::path path = dir.path() / "clip.mp4";
    std::ofstream(path, std::ios::binary) << std::string(4096, 'm');
    auto file = open_file(path);
    // Admits 1000 of the 4096 bytes, which is why the url below ends at 1000 and not at the file's
    // size.
    auto input = MediaInput::of_descriptor(file, 1000);
    ASSERT_TRUE(input) << input.error().to_string();
    EXPECT_EQ(input->arguments(),
              (std::vector<std::string>{"-protocol_whitelist", "file,subfile", "-format_whitelist",
                                        std::string(kMediaDemuxers), "-i",
                                        "subfile,,start,0,end,1000,,:file:/proc/self/fd/3"}));
    // A position other than 0 makes a rewind or a read through the shared descriptor visible at
    // the end.
    ASSERT_EQ(::lseek(file->get(), 7, SEEK_SET), 7);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The shell's own descriptors as another process sees them, what its
    // descriptor 3 is, and where it is run.
    auto ran = run_async(run_on_input(
        Command("/bin/sh").args({"-c", "ls -1 /proc/$$/fd; stat -L -c %i /proc/self/fd/3; pwd"}),
        *input, 30s));
    // There are two levels: the outer result fails when the program could not be run, and the
    // inner one is empty when the time limit ended it.
    ASSERT_TRUE(ran) << ran.error().to_string();
    ASSERT_TRUE(*ran);
    // The shell lists its own descriptors through $$, so those that ls opens for itself don't
    // appear. After 0 to 3 come the inode behind descriptor 3, which must be that of the clip, and
    // the root folder as working directory.
    EXPECT_EQ((*ran)->stdout_bytes, fmt::format("0\n1\n2\n3\n{}\n/\n", st.st_ino)) << (*ran)->stderr_bytes;
    // A seek by 0 from the current position only reads the offset.
    EXPECT_EQ(::lseek(file->get(), 0, SEEK_CUR), 7);

    // A child that never ends is killed at the bound.
    auto stuck = run_async(run_on_input(Command("/bin/sh").args({"-c", "exec sleep 600"}), *input, 300ms));
    ASSERT_TRUE(stuck) << stuck.error().to_string();
    EXPECT_FALSE(*stuck);
}

// ffprobe of an AAC stream estimates its duration from the bytes it can read.
TEST(MediaInput, FfprobeReadsTheAdmittedFileUpToItsAdmittedSizeWhateverIsDoneToThePath) {
    auto ffmpeg = binaries::resolve_bundled_binary_path("ffmpeg");
    auto ffprobe = binaries::resolve_bundled_binary_path("ffprobe");
    ASSERT_TRUE(ffmpeg && ffprobe) << "ffmpeg and ffprobe are not linked beside the test executable";
    tovalo::testing::TempDir dir;
    const fs::path path = dir.path() / "tone.aac";
    auto made = platform::process::run(Command(*ffmpeg).args({"-v", "error", "-f", "lavfi", "-i", "sine=duration=1",
                                                              "-c:a", "aac", "-f", "adts", path.string()}),
                                       60s);
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_bytes : made.error().to_string());
    // Taken before the file grows, so the admitted end stays at the length of the one-second tone.
    const auto size = fs::file_size(path);
    auto file = open_file(path);
    auto input = MediaInput::of_descriptor(file, size);
    ASSERT_TRUE(input) << input.error().to_string();
    // Grown to twice its length after admission, then replaced at its path
    // by something else.
    {
        // The bytes are read in full before the file is opened for appending; reading and
        // appending at once would chase a moving end.
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
    }
    // A rename leaves the open descriptor on the same file. A probe that went by name would now
    // meet the playlist text written below.
    fs::rename(path, dir.path() / "moved.aac");
    std::ofstream(path, std::ios::binary) << "#EXTM3U\n";
    auto ran = run_async(run_on_input(
        Command(*ffprobe).args({"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0"}).args(input->arguments()),
        *input, 30s));
    ASSERT_TRUE(ran) << ran.error().to_string();
    ASSERT_TRUE(*ran);
    ASSERT_TRUE((*ran)->status.success()) << (*ran)->stderr_bytes;
    // The tone lasts one second, and reading the doubled file to its end would give about two. The
    // range leaves room for an estimate made from bytes.
    const double seconds = std::stod((*ran)->stdout_bytes);
    EXPECT_GT(seconds, 0.9);
    EXPECT_LT(seconds, 1.2);
}

TEST(MediaInput, ARefusalIsToldFromAFileBrokenInside) {
    tovalo::testing::TempDir dir;
    std::ofstream(dir.path() / "a.mp4", std::ios::binary) << std::string(35, 'x');
    auto input = MediaInput::open(dir.path() / "a.mp4");
    ASSERT_TRUE(input) << input.error().to_string();
    // The url carries the admitted size, here 35, so the case whose url ends at 9 names a
    // different input.
    const std::string url = input->url();
    const struct {
        std::string name;
        std::string stderr_text;
        bool refused;
    } cases[] = {
        {"no demuxer knew the bytes", url + ": Invalid data found when processing input\n", true},
        {"a demuxer off the list", "[concat @ 0x55] Format not on whitelist 'mov'\n" + url + ": Invalid argument\n", true},
        {"after ffmpeg's banner", "ffmpeg version 5.1\n  built with gcc\n" + url + ": Invalid data found\n", true},
        {"a known format broken inside", "[mov,mp4 @ 0x55] moov atom not found\n" + url + ": Invalid data found\n", false},
        {"another input's name", "subfile,,start,0,end,9,,:file:/proc/self/fd/3: Invalid data found\n", false},
        {"a failure later on", "[h264 @ 0x55] error while decoding MB 3 4\n", false},
        {"nothing said", "", false},
    };
    // In these cases a refusal needs a line that begins with this input's own url. A demuxer's
    // complaint before it means that the format was known and the file is broken, unless that
    // complaint is about the whitelist.
    for (const auto& c : cases) EXPECT_EQ(input->refused_by(c.stderr_text), c.refused) << c.name;
}

TEST(MediaInput, OnlyARegularFileIsOpened) {
    tovalo::testing::TempDir dir;
    const fs::path fifo = dir.path() / "clip.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Neither open waits for a writer.
    auto piped = MediaInput::open(fifo);
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().detail(), "Media file is not a regular file");
    // Without O_NONBLOCK the test itself would hang here, since opening a FIFO for reading waits
    // for a writer.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The type is checked on the descriptor, so handing over one that is already open, with a
    // size, does not get round it.
    auto admitted = MediaInput::of_descriptor(std::make_shared<const platform::process::UniqueFd>(fd), 10);
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().detail(), "Media file is not a regular file");
    // A folder can be opened for reading, so a failed open can't be what refuses it; the type
    // check must.
    auto folder = MediaInput::open(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().detail(), "Media file is not a regular file");
    auto missing = MediaInput::open(dir.path() / "missing.mp4");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().detail().starts_with("Failed to open media file: ")) << missing.error().detail();
}

} // namespace
} // namespace tovalo::utils::media::ffmpeg
