// The workspaces of a project in real repositories with linked worktrees.
#include "commands/filesystem/project/worktrees/worktrees.hpp"
#include "platform/process/landlock.hpp"
#include "utils/git/confinement.hpp"

#include "commands/filesystem/git/git_ops/run.hpp"
#include "commands/filesystem/git/git_repo.hpp"
#include "platform/async/blocking_stop.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"
#include "support/hang_guard.hpp"
#include "utils/seams/step_hook.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace tovalo::commands::filesystem::project::worktrees {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovalo::testing::run_git_task;
using tovalo::testing::write_file;

// Starts each test from a repository with one commit holding sub/file.txt. list() keeps the error
// for failure tests; rows() is for tests that expect success.
class WorktreesTest : public tovalo::testing::GitRepoTest {
protected:
    void SetUp() override {
        // The base class goes first because write and commit_all need its repository. The commit
        // is needed too: linked worktrees are checked out from it, and its single line is the one
        // that ChangeCountsPerRow sees deleted.
        GitRepoTest::SetUp();
        write("sub/file.txt", "one\n");
        commit_all();
    }

    WorktreeResult<std::vector<ProjectWorkspace>> list(const fs::path& project) {
        return run_git_task(list_git_worktrees(project.string()));
    }
    // A failure is reported and turned into an empty list, so tests must check the size before
    // they index into it.
    std::vector<ProjectWorkspace> rows(const fs::path& project) {
        auto got = list(project);
        EXPECT_TRUE(got) << got.error();
        return got.value_or(std::vector<ProjectWorkspace>{});
    }
    static std::vector<std::string> directories(const std::vector<ProjectWorkspace>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.project_directory);
        return out;
    }
    // Extra options go before the path. Without any, Git creates a branch named after the last
    // path component, so add_worktree("W") is on branch "W"; "--detach" gives no branch.
    fs::path add_worktree(const std::string& name, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"worktree", "add", "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back((root_ / name).string());
        git(args);
        return root_ / name;
    }
    std::string head() {
        auto text = git({"rev-parse", "HEAD"});
        // Git ends its output with a newline, which would spoil a comparison with the parsed HEAD.
        return text.substr(0, text.find('\n'));
    }
};

TEST_F(WorktreesTest, ADirectoryOutsideGitGivesOneRow) {
    fs::create_directories(root_ / "plain");
    fs::create_directory_symlink(root_ / "plain", root_ / "link");
    const auto got = list(root_ / "link");
    ASSERT_TRUE(got) << got.error();
    // The link is resolved, so the row names "plain". Comparing the whole text also fixes the key
    // order and shows that absent values are written as null rather than left out.
    EXPECT_EQ(to_json_text(*got), R"([{"projectDirectory":")" + (root_ / "plain").string() +
                                      R"(","isGitRepo":false,"branch":null,"head":null,"shortHead":null,)"
                                      R"("isDetached":false,"isLocked":false,"isPrunable":false,)"
                                      R"("isMainWorktree":false,"linesAdded":0,"linesDeleted":0}])");
}

// The path below the top level, "sub", is looked up in each worktree. W2 has lost that folder and
// W3 its whole directory, though Git still has W3 on record, so neither gives a row.
TEST_F(WorktreesTest, ASubdirectoryInEveryWorktreeThatHasIt) {
    const auto w = add_worktree("W");
    const auto without = add_worktree("W2");
    fs::remove_all(without / "sub");
    const auto gone = add_worktree("W3");
    fs::remove_all(gone);

    const auto got = rows(repo_ / "sub");
    EXPECT_EQ(directories(got), (std::vector<std::string>{(repo_ / "sub").string(), (w / "sub").string()}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].is_main_worktree);
    EXPECT_EQ(got[0].branch, "main");
    EXPECT_EQ(got[0].head, head());
    // The short form is the first eight characters of the full id.
    EXPECT_EQ(got[0].short_head, head().substr(0, 8));
    EXPECT_FALSE(got[1].is_main_worktree);
    EXPECT_EQ(got[1].branch, "W");
    EXPECT_TRUE(got[1].is_git_repo);
}

TEST_F(WorktreesTest, FromTheTopLevelOtherRowsEndWithOneSeparator) {
    const auto w = add_worktree("W");
    const auto d = add_worktree("D", {"--detach"});
    const auto got = rows(repo_);
    // The row for the requested folder has no separator at its end; the others do, because nothing
    // follows their top level.
    EXPECT_EQ(directories(got), (std::vector<std::string>{repo_.string(), d.string() + "/", w.string() + "/"}));
    ASSERT_EQ(got.size(), 3u);
    // A detached worktree has no branch but still has its head.
    EXPECT_EQ(got[1].branch, std::nullopt);
    EXPECT_TRUE(got[1].is_detached);
    EXPECT_EQ(got[1].short_head, head().substr(0, 8));
}

TEST_F(WorktreesTest, FromALinkedWorktreeItsOwnRowComesFirst) {
    const auto w = add_worktree("W");
    const auto got = rows(w);
    // Git lists the main worktree first; the requested one is moved ahead of it. The main flag
    // does not move with the position.
    EXPECT_EQ(directories(got), (std::vector<std::string>{w.string(), repo_.string() + "/"}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].is_main_worktree);
    EXPECT_TRUE(got[1].is_main_worktree);
}

TEST_F(WorktreesTest, ABareMainWorktreeGivesNoRow) {
    const fs::path bare = root_ / "bare.git";
    git({"clone", "-q", "--bare", repo_.string(), bare.string()});
    // The second argument makes this run on the bare clone, so B is linked to that clone and not
    // to repo_.
    git({"worktree", "add", "-q", (root_ / "B").string()}, bare);
    const auto got = rows(root_ / "B");
    EXPECT_EQ(directories(got), std::vector<std::string>{(root_ / "B").string()});
    ASSERT_EQ(got.size(), 1u);
    // B is the only row left, yet it is not promoted to main: the bare record still holds that
    // place.
    EXPECT_FALSE(got[0].is_main_worktree);
}

TEST_F(WorktreesTest, ChangeCountsPerRow) {
    const auto w = add_worktree("W");
    write("staged.txt", "1\n2\n3\n");
    git({"add", "staged.txt"});
    write("sub/file.txt", "two\nthree\n");
    write("untracked.txt", "a\nb\nc\nd\n");
    // A worktree whose status cannot be read keeps 0 and 0; the others are counted.
    write_file(w / "more.txt", "x\n");
    // Breaking the index makes Git's status fail in W alone. Without that, more.txt would have
    // counted as one added line.
    write_file(repo_ / ".git/worktrees/W/index", "not an index");
    const auto got = rows(repo_);
    ASSERT_EQ(got.size(), 2u);
    // Three staged lines, two new lines in sub/file.txt and four untracked ones make 9. The one
    // deleted line is the old "one".
    EXPECT_EQ(got[0].lines_added, 9u);
    EXPECT_EQ(got[0].lines_deleted, 1u);
    EXPECT_EQ(got[1].lines_added, 0u);
    EXPECT_EQ(got[1].lines_deleted, 0u);
}

TEST_F(WorktreesTest, TenWorktreesComeBackInListingOrder) {
    // They are made from w9 down to w0, so the order of creation differs from the order of names.
    for (int i = 9; i >= 0; --i) {
        const auto w = add_worktree("w" + std::to_string(i));
        // Different amounts of work, so that the counts finish in another order.
        for (int f = 0; f < (i % 3) * 20; ++f) write_file(w / ("f" + std::to_string(f)), "x\n");
    }
    // The expected order is read from Git itself rather than assumed.
    const auto listing = git({"worktree", "list", "--porcelain"});
    std::vector<std::string> expected{repo_.string()};
    // The first match stands at the very start, with no newline before it. Later ones are searched
    // with the newline, so that "worktree " inside a path is not taken for a record.
    for (std::size_t at = listing.find("worktree "); at != std::string::npos; at = listing.find("\nworktree ", at + 1)) {
        // The position may be that of the newline, so the word is found again from there; 9 is the
        // length of "worktree ".
        const auto start = listing.find("worktree ", at) + 9;
        const auto path = listing.substr(start, listing.find('\n', start) - start);
        if (path != repo_.string()) expected.push_back(path + "/");
    }
    // The main worktree and ten linked ones. This also catches a loop that found nothing.
    ASSERT_EQ(expected.size(), 11u);
    const auto got = rows(repo_);
    EXPECT_EQ(directories(got), expected);
    for (std::size_t i = 1; i < got.size(); ++i) {
        // The path ends in "/", so the digit is the last character but one. For ".../w7/" it is 7,
        // and 7 % 3 * 20 gives 20 files of one line each.
        const int n = got[i].project_directory[got[i].project_directory.size() - 2] - '0';
        EXPECT_EQ(got[i].lines_added, static_cast<std::uint64_t>((n % 3) * 20)) << got[i].project_directory;
    }
}

TEST_F(WorktreesTest, GitsCommandsAreMadeOnTheBlockingPool) {
    // Making a view's command may run programs (Git's installation is asked
    // at first use): never on a runtime worker.
    std::mutex mutex;
    std::vector<bool> on_pool;
    utils::seams::ScopedStepHookForTests hook([&](std::string_view step) {
        if (step != "git view: command made") return;
        // The hook may be called from several threads at once, as the worktrees are counted side
        // by side.
        std::lock_guard lock(mutex);
        // The blocking stop is only there on a thread of the blocking pool, so null marks a
        // command made elsewhere.
        on_pool.push_back(platform::async::current_blocking_stop() != nullptr);
    });
    add_worktree("linked");
    EXPECT_EQ(rows(repo_).size(), 2u);
    std::lock_guard lock(mutex);
    // Without a recorded command, the count of wrong ones below would be 0 and prove nothing.
    EXPECT_FALSE(on_pool.empty());
    EXPECT_EQ(std::ranges::count(on_pool, false), 0) << on_pool.size() << " commands";
}

TEST_F(WorktreesTest, ProjectDirectoryFailures) {
    write("plain.txt", "x");
    const auto file = list(repo_ / "plain.txt");
    ASSERT_FALSE(file);
    // An existing file resolves and fails only at the check for a directory; the missing path
    // below already fails at resolving.
    EXPECT_EQ(file.error(), "Project directory must be a directory");
    const std::string missing = (root_ / "missing").string();
    const auto gone = list(missing);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Failed to resolve project directory '" + missing + "': No such file or directory");
}

// Puts a shell script in the place of git, to give answers and delays that a real one would not
// give on demand.
class FakeGitWorktreesTest : public WorktreesTest {
protected:
    void use_fake_git(const std::string& script) {
        // Git's own options come first; the scripts read "-C <dir> <subcommand>" as $1 $2 $3.
        const auto dir = tovalo::testing::fake_git(
            root_ / "fake-bin", "#!/bin/sh\nwhile [ \"$#\" -gt 0 ] && [ \"$1\" != -C ]; do shift; done\n" + script);
        // emplace ends the former override before it makes the next, so a test may change scripts
        // several times. The system folders stay on the path because the scripts run "sleep".
        path_.emplace("PATH", (dir.string() + ":/usr/bin:/bin").c_str());
    }
    std::optional<tovalo::testing::ScopedEnv> path_;
};

TEST_F(FakeGitWorktreesTest, GitFailuresHaveTheirTexts) {
    // The checkout: its Git folder, the common folder, its top level.
    const std::string checkout = "rev-parse) printf '%s/.git\\n%s/.git\\n%s\\n' \"$2\" \"$2\" \"$2\";;";
    // Exit 3 without a word on stderr leaves the text after "failed: " empty.
    use_fake_git("case \"$3\" in " + checkout + " *) exit 3;; esac\n");
    auto got = list(repo_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "git worktree list --porcelain -z failed: ");

    // Two lines instead of three: the top level is missing.
    use_fake_git("case \"$3\" in rev-parse) printf 'a\\nb\\n';; *) exit 3;; esac\n");
    got = list(repo_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "git rev-parse returned an invalid top-level path");

    // The listing parses well but names only /elsewhere, so the checkout that rev-parse reported
    // cannot be found in it.
    use_fake_git("case \"$3\" in " + checkout + " *) printf 'worktree /elsewhere\\0HEAD abcdef0\\0\\0';; esac\n");
    got = list(repo_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Current Git checkout was absent from worktree list");

    // What git writes to stderr goes into the message, with the blanks around it trimmed.
    use_fake_git("case \"$3\" in " + checkout + " *) echo ' bad things ' >&2; exit 1;; esac\n");
    got = list(repo_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "git worktree list --porcelain -z failed: bad things");
}

TEST_F(FakeGitWorktreesTest, AnAbandonedListingKillsItsGit) {
    const auto pid_file = root_ / "git.pid";
    // exec turns the shell into "sleep" under the same process id, so the id in the file is that
    // of the process that must die.
    use_fake_git("echo $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
    // The scripted git runs "sleep" and writes its id, which no view's git may.
    utils::git::ScopedViewConfinementAllowanceForTests allowed(
        {{"/usr/bin", platform::process::kLandlockExecute}, {root_, platform::process::kLandlockCreate}});
    // The caller's bound follows a clock of its own and runs out once git is
    // running, however slowly the machine started it.
    auto clock = std::make_shared<platform::async::ManualClock>();
    auto rt = tovalo::testing::make_runtime(clock);
    auto abandoned = tovalo::testing::start(*rt, platform::async::timeout(300ms, list_git_worktrees(repo_.string())));
    // The id appears only once the script runs, so this wait shows that there is a process to
    // kill.
    const auto pid = tovalo::testing::read_pid_file(pid_file, tovalo::testing::kHangGuard);
    ASSERT_TRUE(pid);
    // On a loaded machine git can be running before the bound has started
    // to wait on the clock: move the clock only once the caller's bound, its
    // wait for the listing's turn and the git run's own limit (awaited on the
    // same runtime, both far beyond the caller's) wait on it.
    ASSERT_TRUE(tovalo::testing::eventually([&] { return rt->manual_sleepers() == 3; }));
    // Exactly the caller's bound runs out, while git's own limit does not. The kill checked below
    // therefore comes from the listing being dropped.
    clock->advance(300ms);
    ASSERT_TRUE(abandoned.wait());
    EXPECT_FALSE(abandoned.take().has_value());
    EXPECT_TRUE(tovalo::testing::process_gone(*pid, tovalo::testing::kHangGuard));
}

TEST_F(FakeGitWorktreesTest, AGitThatHangsIsKilledAtTheRunLimit) {
    const auto pid_file = root_ / "git.pid";
    use_fake_git(tovalo::testing::shell_line_writing_id("$$", pid_file) + "exec sleep 600\n");
    // The scripted git runs "sleep" and writes its id, which no view's git may.
    utils::git::ScopedViewConfinementAllowanceForTests allowed(
        {{"/usr/bin", platform::process::kLandlockExecute}, {root_, platform::process::kLandlockCreate}});
    // Here git's own limit ends the run and the caller waits for the answer; 300ms shows up as
    // "0.3 seconds" in the message.
    git::git_ops::ScopedGitRunTimeLimitForTests limit(300ms);
    auto got = list(repo_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Failed to run git: git timed out after 0.3 seconds");
    const auto pid = tovalo::testing::read_pid_file(pid_file, tovalo::testing::kHangGuard);
    ASSERT_TRUE(pid);
    // The error alone would not show that the process is gone, so its id is checked as well.
    EXPECT_TRUE(tovalo::testing::process_gone(*pid, tovalo::testing::kHangGuard));
}

} // namespace
} // namespace tovalo::commands::filesystem::project::worktrees
