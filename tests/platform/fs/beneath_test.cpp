// Opening a checked path beneath its folder: what opens, and that a link on
// the way (a folder swapped for one, the file itself) is refused rather than
// followed, by openat2 and by the walk that stands in for it alike.
#include "platform/fs/beneath.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tovalo::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using Open = std::expected<process::UniqueFd, std::error_code> (*)(const stdfs::path&, const stdfs::path&, int);

std::string content_of(int fd) {
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

class OpenBeneath : public ::testing::TestWithParam<Open> {
protected:
    void SetUp() override {
        root_ = stdfs::canonical(dir_.path()) / "project";
        stdfs::create_directories(root_ / "dir");
        stdfs::create_directories(dir_.path() / "secret");
        std::ofstream(root_ / "dir" / "a.txt") << "inside";
        std::ofstream(dir_.path() / "secret" / "a.txt") << "secret";
    }
    tovalo::testing::TempDir dir_;
    stdfs::path root_;
};

TEST_P(OpenBeneath, OpensWhatLiesBeneathAndRefusesEveryLinkOnTheWay) {
    const auto open = GetParam();
    auto file = open(root_, root_ / "dir" / "a.txt", O_RDONLY);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(content_of(file->get()), "inside");
    auto folder = open(root_, root_ / "dir", O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(folder) << folder.error().message();
    auto itself = open(root_, root_, O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(itself) << itself.error().message();

    // The folder swapped for a link to another: refused, never followed.
    stdfs::rename(root_ / "dir", root_ / "dir.real");
    stdfs::create_directory_symlink(dir_.path() / "secret", root_ / "dir");
    auto swapped = open(root_, root_ / "dir" / "a.txt", O_RDONLY);
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error() == std::errc::too_many_symbolic_link_levels ||
                swapped.error() == std::errc::not_a_directory)
        << swapped.error().message();
    EXPECT_FALSE(open(root_, root_ / "dir", O_RDONLY | O_DIRECTORY));

    // The file itself a link, even to a file beneath the root.
    stdfs::create_symlink(root_ / "dir.real" / "a.txt", root_ / "link.txt");
    EXPECT_FALSE(open(root_, root_ / "link.txt", O_RDONLY));
    // A root that is itself reached through a link.
    stdfs::create_directory_symlink(root_, dir_.path() / "project-link");
    EXPECT_FALSE(open(dir_.path() / "project-link", dir_.path() / "project-link" / "dir.real" / "a.txt", O_RDONLY));

    // Outside the root, or stepping out of it: refused before anything opens.
    for (const auto& elsewhere : {dir_.path() / "secret" / "a.txt", root_ / ".." / "secret" / "a.txt",
                                  stdfs::path("relative/a.txt")}) {
        auto refused = open(root_, elsewhere, O_RDONLY);
        ASSERT_FALSE(refused) << elsewhere;
        EXPECT_EQ(refused.error(), std::errc::cross_device_link) << elsewhere;
    }
    EXPECT_FALSE(open(root_, root_ / "missing.txt", O_RDONLY));
}

INSTANTIATE_TEST_SUITE_P(BothForms, OpenBeneath, ::testing::Values(&open_beneath, &open_beneath_by_walk));

} // namespace
} // namespace tovalo::platform::fs
