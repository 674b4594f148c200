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

// A lookup beneath a place by the kernel: links within it followed when
// asked, and anything that would leave it refused as leaving (EXDEV) before
// it is looked at; where openat2 cannot be used, the walk that follows no
// link and refuses "..".
TEST(OpenInPlace, TheKernelKeepsTheLookupInThePlace) {
    tovalo::testing::TempDir dir;
    const stdfs::path root = stdfs::canonical(dir.path()) / "place";
    stdfs::create_directories(root / "dir");
    std::ofstream(root / "dir" / "a.txt") << "inside";
    std::ofstream(dir.path() / "secret.txt") << "secret";
    stdfs::create_symlink("dir/a.txt", root / "within");
    stdfs::create_symlink("../secret.txt", root / "out");
    stdfs::create_symlink(root / "dir" / "a.txt", root / "absolute");
    stdfs::create_symlink("loop", root / "loop");
    auto place = open_place(root);
    ASSERT_TRUE(place) << place.error().message();
    ASSERT_TRUE(place->openat2);

    const auto content = [&](const stdfs::path& rest, LinksBeneath links) -> std::string {
        auto opened = open_in_place(*place, rest, O_RDONLY, links);
        return opened ? content_of(opened->get()) : opened.error().message();
    };
    const auto refusal = [](std::errc code) { return std::make_error_code(code).message(); };
    EXPECT_EQ(content("within", LinksBeneath::Followed), "inside");
    EXPECT_EQ(content("dir/../dir/./a.txt", LinksBeneath::Followed), "inside");
    EXPECT_EQ(content("within", LinksBeneath::Refused), refusal(std::errc::too_many_symbolic_link_levels));
    EXPECT_EQ(content("dir/../dir/a.txt", LinksBeneath::Refused), "inside");
    for (const auto links : {LinksBeneath::Followed, LinksBeneath::Refused}) {
        EXPECT_EQ(content("../secret.txt", links), refusal(std::errc::cross_device_link));
        EXPECT_EQ(content(dir.path() / "secret.txt", links), refusal(std::errc::cross_device_link));
    }
    EXPECT_EQ(content("out", LinksBeneath::Followed), refusal(std::errc::cross_device_link));
    EXPECT_EQ(content("absolute", LinksBeneath::Followed), refusal(std::errc::cross_device_link));
    EXPECT_EQ(content("loop", LinksBeneath::Followed), refusal(std::errc::too_many_symbolic_link_levels));

    // The kernel's name of what it reached, and of a file removed since.
    auto reached = open_in_place(*place, "within", O_PATH, LinksBeneath::Followed);
    ASSERT_TRUE(reached);
    EXPECT_EQ(descriptor_path(reached->get()).value_or(""), root / "dir" / "a.txt");
    stdfs::remove(root / "dir" / "a.txt");
    EXPECT_EQ(descriptor_path(reached->get()).value_or(""), (root / "dir" / "a.txt").string() + " (deleted)");

    std::ofstream(root / "dir" / "a.txt") << "inside";
    ScopedOpenat2RefusalForTests refused(ENOSYS);
    auto walked = open_place(root);
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_FALSE(walked->openat2);
    place = std::move(*walked);
    EXPECT_EQ(content("dir/./a.txt", LinksBeneath::Followed), "inside");
    EXPECT_EQ(content("within", LinksBeneath::Followed), refusal(std::errc::too_many_symbolic_link_levels));
    EXPECT_EQ(content("dir/../dir/a.txt", LinksBeneath::Followed), refusal(std::errc::cross_device_link));
}

} // namespace
} // namespace tovalo::platform::fs
