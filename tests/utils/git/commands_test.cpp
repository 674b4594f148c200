#include "utils/git/commands.hpp"

#include "platform/process/child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tovalo::utils::git {
namespace {

using namespace std::chrono_literals;
using platform::process::Command;

void git(const std::filesystem::path& dir, std::vector<std::string> args) {
    auto r = platform::process::run(Command("git")
                                        .args({"-c", "user.name=Test", "-c", "user.email=t@example.com"})
                                        .args(std::move(args))
                                        .current_dir(dir)
                                        .env("GIT_CONFIG_GLOBAL", "/dev/null")
                                        .env("GIT_CONFIG_NOSYSTEM", "1"),
                                    20s);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->status.success()) << r->stderr_bytes;
}

TEST(GetCurrentBranch, BranchDetachedHeadAndFailures) {
    testing::TempDir dir;
    const auto repo = dir.path() / "repo";
    std::filesystem::create_directories(repo / "sub");

    auto not_repo = get_current_branch(repo);
    ASSERT_FALSE(not_repo);
    EXPECT_EQ(not_repo.error().kind(), ErrorKind::GitError);

    git(repo, {"init", "-q", "-b", "feature/x"});
    auto unborn = get_current_branch(repo);
    ASSERT_FALSE(unborn) << "a repository without a commit has no readable HEAD";
    EXPECT_EQ(unborn.error().kind(), ErrorKind::GitError);
    EXPECT_FALSE(unborn.error().detail().empty());

    git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
    EXPECT_EQ(get_current_branch(repo).value(), "feature/x");

    auto in_subfolder = get_current_branch(repo / "sub");
    ASSERT_FALSE(in_subfolder) << "parent folders are not searched";
    EXPECT_EQ(in_subfolder.error().kind(), ErrorKind::GitError);

    git(repo, {"checkout", "-q", "--detach"});
    EXPECT_EQ(get_current_branch(repo).value(), "HEAD");
}

} // namespace
} // namespace tovalo::utils::git
