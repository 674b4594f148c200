/*
 * Checks how the current branch is read and how a repository's top folder is recognised, on real
 * repositories made with the git command. git() builds them apart from the user's and the system's
 * settings, and branch() joins the three steps of a reading: make the command, run it, interpret
 * the outcome. A FIFO included from a repository's config serves as a trap that holds whoever
 * opens it: reading the branch must end at its limit, and recognising a folder must not open it at
 * all.
 */
#include "utils/git/commands.hpp"

#include "platform/process/child.hpp"
#include "support/async_runtime.hpp"
#include "support/temp_dir.hpp"
#include "utils/git/view_run.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tovalo::utils::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::process::Command;

// ASSERT leaves just this helper, so after a failed command the calling test goes on with the
// failure recorded.
void git(const fs::path& dir, std::vector<std::string> args) {
    // The identity is given on the command line because commit needs one and no global settings
    // are read.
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

void append(const fs::path& file, std::string_view text) { std::ofstream(file, std::ios::app) << text; }

// HEAD's name as a view reads it: the command, then its run awaited on the
// runtime within `limit`.
Result<std::string> branch(const fs::path& dir, platform::process::Duration limit = 20s) {
    auto command = TRY(current_branch_command(dir, std::nullopt));
    auto rt = tovalo::testing::make_runtime();
    // The outer wait is 30 seconds longer than the run's own limit, 31 for a limit of 1, so that a
    // slow command is ended and reported by the run and not by the wait around it.
    auto ran = platform::async::block_on(*rt, run_view(std::nullopt, std::move(command), limit), limit + 30s);
    if (!ran) return Err(AppError::internal_error("the run was not awaited to its end"));
    return current_branch_of(std::move(*ran));
}

TEST(GetCurrentBranch, BranchDetachedHeadAndFailures) {
    testing::TempDir dir;
    const auto repo = fs::canonical(dir.path()) / "repo";
    fs::create_directories(repo / "sub");

    auto not_repo = branch(repo);
    ASSERT_FALSE(not_repo);
    EXPECT_EQ(not_repo.error().kind(), ErrorKind::GitError);

    // The branch is named explicitly, so the result does not depend on git's default name; the
    // slash shows that the full name comes back.
    git(repo, {"init", "-q", "-b", "feature/x"});
    auto unborn = branch(repo);
    ASSERT_FALSE(unborn) << "a repository without a commit has no readable HEAD";
    EXPECT_EQ(unborn.error().kind(), ErrorKind::GitError);
    EXPECT_FALSE(unborn.error().detail().empty());

    git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
    EXPECT_EQ(branch(repo).value(), "feature/x");

    auto in_subfolder = branch(repo / "sub");
    ASSERT_FALSE(in_subfolder) << "parent folders are not searched";
    EXPECT_EQ(in_subfolder.error().kind(), ErrorKind::GitError);

    git(repo, {"worktree", "add", "-q", "-b", "other", (repo.parent_path() / "linked").string()});
    EXPECT_EQ(branch(repo.parent_path() / "linked").value(), "other") << "a linked worktree's own HEAD";

    git(repo, {"checkout", "-q", "--detach"});
    // A detached HEAD has no branch and is reported as the word itself, not as a commit id.
    EXPECT_EQ(branch(repo).value(), "HEAD");
}

// HEAD is git's to read: a FIFO the repository's settings include holds the
// read no longer than its limit, and the error names the limit.
TEST(GetCurrentBranch, AnIncludedFifoEndsAtTheLimit) {
    testing::TempDir dir;
    const auto repo = fs::canonical(dir.path()) / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
    ASSERT_EQ(::mkfifo((repo / ".git" / "held.fifo").c_str(), 0600), 0);
    // A relative include counts from the config file's folder, so it names the FIFO in .git. With
    // no writer, opening it to read blocks.
    append(repo / ".git" / "config", "[include]\n\tpath = held.fifo\n");

    const auto start = std::chrono::steady_clock::now();
    auto held = branch(repo, 1s);
    // Well above the limit of one second to allow for a slow machine, yet below the 31 seconds
    // after which the outer wait gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().detail().find("timed out after 1 second"), std::string::npos) << held.error().detail();
}

// Which folders are a repository's top, told from their files alone: no
// setting is read, and a FIFO or device where a file is expected is no file.
TEST(RepositoryRoot, TheShapeOfTheFilesAlone) {
    testing::TempDir dir;
    const auto root = fs::canonical(dir.path());
    const auto repo = root / "repo";
    fs::create_directories(repo / "sub");
    git(repo, {"init", "-q", "-b", "main"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
    git(repo, {"worktree", "add", "-q", "-b", "other", (root / "linked").string()});
    git(root, {"init", "-q", "--bare", "-b", "main", "bare.git"});
    // Each copy is then spoiled in one way, so a refusal can be put down to that single defect.
    // The copies are made before the FIFO is added to the config, so they do not carry it.
    const auto copy_of_git_folder = [&](const fs::path& to) {
        fs::create_directories(to);
        fs::copy(repo / ".git", to / ".git", fs::copy_options::recursive);
    };
    copy_of_git_folder(root / "fifo-head");
    fs::remove(root / "fifo-head" / ".git" / "HEAD");
    ASSERT_EQ(::mkfifo((root / "fifo-head" / ".git" / "HEAD").c_str(), 0600), 0);
    copy_of_git_folder(root / "no-objects");
    fs::remove_all(root / "no-objects" / ".git" / "objects");
    copy_of_git_folder(root / "bad-head");
    std::ofstream(root / "bad-head" / ".git" / "HEAD", std::ios::trunc) << "not a reference\n";
    fs::create_directories(root / "fifo-dot-git");
    ASSERT_EQ(::mkfifo((root / "fifo-dot-git" / ".git").c_str(), 0600), 0);
    fs::create_directories(root / "gitfile-to-nothing");
    std::ofstream(root / "gitfile-to-nothing" / ".git") << "gitdir: " << (root / "missing").string() << "\n";
    // Settings that would hold any reader of them: never read.
    ASSERT_EQ(::mkfifo((repo / ".git" / "held.fifo").c_str(), 0600), 0);
    append(repo / ".git" / "config", "[include]\n\tpath = held.fifo\n");

    struct Case {
        fs::path dir;
        bool root;
        fs::path git_dir;
        fs::path common_dir;
    };
    // A linked worktree keeps its own folder under the main repository's .git/worktrees and shares
    // the rest, so its two paths differ. In a bare repository the folder itself is both.
    const std::vector<Case> cases = {
        {repo, true, repo / ".git", repo / ".git"},
        {root / "linked", true, repo / ".git" / "worktrees" / "linked", repo / ".git"},
        {root / "bare.git", true, root / "bare.git", root / "bare.git"},
        {repo / "sub", false, {}, {}},
        {root, false, {}, {}},
        {root / "fifo-head", false, {}, {}},
        {root / "no-objects", false, {}, {}},
        {root / "bad-head", false, {}, {}},
        {root / "fifo-dot-git", false, {}, {}},
        {root / "gitfile-to-nothing", false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.string());
        const auto folders = repository_folders(c.dir);
        EXPECT_EQ(is_repository_root(c.dir), c.root);
        // Both functions must agree on each folder; where there is no repository there are no
        // paths to compare.
        ASSERT_EQ(folders.has_value(), c.root);
        if (!folders) continue;
        EXPECT_EQ(folders->git_dir, c.git_dir);
        EXPECT_EQ(folders->common_dir, c.common_dir);
    }
}

} // namespace
} // namespace tovalo::utils::git
