/*
 * Checks how a bundled program is found: folders are searched in the order given, and inside one
 * folder the plain name comes before the name with the target triple. The first test fills
 * temporary folders step by step, so each expectation depends on the files made before it. The
 * second looks at the real folder list and at the links the build puts beside the executable.
 */
#include "utils/binaries/bundled.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tovalo::utils::binaries {
namespace {

// The file gets no execute permission, so the lookup tests also show that it is not asked for.
void touch(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
}

TEST(BundledBinaries, LookupOrderAndNames) {
    testing::TempDir tmp;
    const auto beside = tmp.path() / "exe";
    const auto dev = tmp.path() / "binaries";
    std::filesystem::create_directories(beside);
    const std::vector<std::filesystem::path> dirs{beside, dev};

    // The development folder does not exist yet; a missing folder counts as one without the
    // program.
    EXPECT_EQ(resolve_binary_in_dirs("ffprobe", dirs), std::nullopt);

    touch(dev / "ffprobe");
    EXPECT_EQ(resolve_binary_in_dirs("ffprobe", dirs), dev / "ffprobe");

    // Any file beside the executable wins over the development folder,
    // the triple-suffixed name included.
    touch(beside / "ffprobe-x86_64-unknown-linux-gnu");
    EXPECT_EQ(resolve_binary_in_dirs("ffprobe", dirs), beside / "ffprobe-x86_64-unknown-linux-gnu");
    touch(beside / "ffprobe");
    EXPECT_EQ(resolve_binary_in_dirs("ffprobe", dirs), beside / "ffprobe");

    // Folders are not programs; links are followed, dangling ones skipped.
    std::filesystem::create_directories(beside / "ffmpeg");
    EXPECT_EQ(resolve_binary_in_dirs("ffmpeg", dirs), std::nullopt);
    std::filesystem::create_symlink(tmp.path() / "missing", dev / "ffmpeg");
    EXPECT_EQ(resolve_binary_in_dirs("ffmpeg", dirs), std::nullopt);
    // The dangling link still holds the plain name in this folder, yet the search goes on to the
    // suffixed name, whose link leads to a real file.
    std::filesystem::create_symlink(dev / "ffprobe", dev / "ffmpeg-x86_64-unknown-linux-gnu");
    EXPECT_EQ(resolve_binary_in_dirs("ffmpeg", dirs), dev / "ffmpeg-x86_64-unknown-linux-gnu");
}

// The executable's own folder comes first in every build. Debug builds add three folders below the
// current directory, so that part depends on where the test is started.
TEST(BundledBinaries, CandidateFoldersAndTheBuildsOwnLinks) {
    const auto dirs = bundled_binary_candidate_dirs();
    ASSERT_FALSE(dirs.empty());
    EXPECT_EQ(dirs[0], std::filesystem::read_symlink("/proc/self/exe").parent_path());
#ifndef NDEBUG
    const auto cwd = std::filesystem::current_path();
    ASSERT_EQ(dirs.size(), 4u);
    EXPECT_EQ(dirs[1], cwd / "binaries");
    EXPECT_EQ(dirs[2], cwd / "shell" / "binaries");
    EXPECT_EQ(dirs[3], cwd / "desktop" / "shell" / "binaries");
#else
    EXPECT_EQ(dirs.size(), 1u);
#endif
    // The build links the system's programs beside the test executables.
    EXPECT_EQ(resolve_bundled_binary_path("ffprobe"), dirs[0] / "ffprobe");
    EXPECT_EQ(resolve_bundled_binary_path("ffmpeg"), dirs[0] / "ffmpeg");
    EXPECT_EQ(resolve_bundled_binary_path("tovalo-no-such-tool"), std::nullopt);
}

} // namespace
} // namespace tovalo::utils::binaries
