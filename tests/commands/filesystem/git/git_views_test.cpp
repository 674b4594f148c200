// The Git views against real git in temporary repositories.
#include "commands/filesystem/git/git_ops/changes_key.hpp"
#include "commands/filesystem/git/git_ops/detail.hpp"
#include "commands/filesystem/git/git_ops/patch.hpp"
#include "commands/filesystem/git/git_ops/status.hpp"
#include "commands/filesystem/git/git_ops/untracked_stats.hpp"
#include "commands/filesystem/git_commands/git_commands.hpp"
#include "commands/filesystem/git/git_repo.hpp"
#include "platform/async/blocking_jobs.hpp"
#include "platform/text/utf8.hpp"
#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"
#include "utils/filesystem/operations.hpp"
#include "platform/process/landlock.hpp"
#include "platform/process/search_path.hpp"
#include "utils/git/confinement.hpp"
#include "utils/git/view_command.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <regex>

namespace tovalo::commands::filesystem::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using tovalo::testing::run_git_task;
using tovalo::testing::ScopedEnv;
using tovalo::testing::write_file;
using GitViewsTest = tovalo::testing::GitRepoTest;

constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kGitMissing =
    "Git could not be found. Install Git and make it available on PATH, then restart Tovalo.\n";

git_types::GitStatusSnapshotResponse snapshot(const fs::path& dir, std::optional<std::uint64_t> max_lines = std::nullopt) {
    auto r = run_git_task(git_ops::status::get_git_status_snapshot(dir.string(), max_lines));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(git_types::GitStatusSnapshotResponse{});
}

git_types::GitDiffDetailResponse detail(const fs::path& dir) {
    auto r = run_git_task(git_ops::detail::get_git_diff_detail(dir.string()));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(git_types::GitDiffDetailResponse{});
}

git_ops::GitResult<git_types::GitFileDiffPatchResponse> patch(const fs::path& dir, std::string path,
                                                              std::optional<std::uint64_t> max_bytes = std::nullopt) {
    return run_git_task(git_ops::patch::get_git_file_diff_patch(dir.string(), std::move(path), max_bytes));
}

std::string key(const fs::path& dir) {
    auto r = run_git_task(git_commands::git_changes_key(dir.string()));
    EXPECT_TRUE(r) << r.error();
    return r.value_or("");
}

const git_types::GitDiffFileSummaryResponse* find_file(const git_types::GitDiffDetailResponse& d, std::string_view path) {
    for (const auto& f : d.files)
        if (f.path == path) return &f;
    return nullptr;
}

TEST_F(GitViewsTest, SnapshotOfWhatIsNoRepositoryIsEmpty) {
    fs::create_directories(repo_ / "sub");
    fs::create_directories(root_ / "plain");
    for (const auto& dir : {repo_ / "sub", root_ / "plain"}) {
        SCOPED_TRACE(dir.string());
        EXPECT_EQ(snapshot(dir), git_types::GitStatusSnapshotResponse{});
    }
    const std::string missing = (root_ / "missing").string();
    auto r = run_git_task(git_ops::status::get_git_status_snapshot(missing, std::nullopt));
    EXPECT_EQ(r.error(), "Failed to resolve project directory '" + missing + "': No such file or directory");
}

TEST_F(GitViewsTest, SnapshotCountsEveryLineButListsAtMostTheLimit) {
    write("tracked.txt", "one\ntwo\nthree\n");
    write("staged.txt", "a\n");
    commit_all();
    write("tracked.txt", "one\nTWO\nthree\nfour\n"); // unstaged: 2 added, 1 deleted
    write("staged.txt", "a\nb\n");
    git({"add", "staged.txt"}); // staged: 1 added
    for (int i = 0; i < 450; ++i) write(fmt::format("new/{:03}.txt", i), "x\ny"); // 2 lines each

    auto full = snapshot(repo_, 1000);
    EXPECT_TRUE(full.is_git_repo);
    EXPECT_EQ(full.branch, "main");
    EXPECT_EQ(full.changed_files_count, 452u);
    EXPECT_EQ(full.staged_count, 1u);
    EXPECT_EQ(full.unstaged_count, 1u);
    EXPECT_EQ(full.untracked_count, 450u);
    EXPECT_EQ(full.lines.size(), 400u);
    EXPECT_EQ(full.lines_added, 2u + 1u + 2u * 450u); // unstaged, staged, then every untracked line
    EXPECT_EQ(full.lines_deleted, 1u);
    EXPECT_EQ(snapshot(repo_).lines.size(), 120u);
    EXPECT_TRUE(snapshot(repo_, 0).lines.empty());
    EXPECT_EQ(snapshot(repo_, 0).changed_files_count, 452u);
}

// A view's Git runs are awaited by a coroutine of the runtime that asked: they
// run on that runtime's pool, whose end waits for them, never on the global one's.
TEST_F(GitViewsTest, AViewRunsItsGitOnThePoolOfTheRuntimeItRunsOn) {
    write("tracked.txt", "one\n");
    commit_all();
    write("tracked.txt", "two\n");
    auto rt = tovalo::testing::make_runtime();
    auto r = tovalo::testing::run(*rt, git_ops::status::get_git_status_snapshot(repo_.string(), std::nullopt));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->unstaged_count, 1u);
    EXPECT_GE(platform::async::blocking_jobs_posted_for_tests(rt->blocking_pool()), 3u)
        << "the view's Git runs went to another runtime's pool";
}

TEST(GitUntrackedStats, LimitsAndContents) {
    tovalo::testing::TempDir tmp;
    const fs::path root = tmp.path();
    using tovalo::testing::write_file;
    write_file(root / "empty.txt", "");
    write_file(root / "three.txt", "a\nb\nc");
    write_file(root / "zero.bin", "a\0b"s);
    write_file(root / "big.txt", std::string(1'500'000, 'x'));
    write_file(root / "b1.txt", std::string(900'000, '\n'));
    write_file(root / "b2.txt", std::string(900'000, '\n'));
    write_file(root / "b3.txt", std::string(300'000, '\n'));
    fs::create_directories(root / "dir.txt");
    git_ops::summary::DiffFileMap files;
    for (const char* path : {"empty.txt", "three.txt", "zero.bin", "big.txt", "b1.txt", "b2.txt", "b3.txt", "dir.txt",
                             "missing.txt", "../escape.txt", "/abs.txt"})
        git_ops::summary::apply_status_entry({'?', '?', path, std::nullopt}, files);
    git_ops::untracked_stats::apply_untracked_file_stats(root, files);

    struct Expect {
        std::uint64_t additions;
        bool binary, incomplete;
    };
    const std::vector<std::pair<std::string, Expect>> expected = {
        {"empty.txt", {0, false, false}},      {"three.txt", {3, false, false}},  {"zero.bin", {0, true, false}},
        {"big.txt", {0, false, true}},         {"b1.txt", {900'000, false, false}}, {"b2.txt", {900'000, false, false}},
        {"b3.txt", {0, false, true}},          {"dir.txt", {0, false, true}},     {"missing.txt", {0, false, true}},
        {"../escape.txt", {0, false, true}},   {"/abs.txt", {0, false, true}},
    };
    for (const auto& [path, e] : expected) {
        SCOPED_TRACE(path);
        const auto& file = files.at(path);
        EXPECT_EQ(file.additions, e.additions);
        EXPECT_EQ(file.binary, e.binary);
        EXPECT_EQ(file.stats_incomplete, e.incomplete);
    }

    // The 801st candidate in byte order of path is not read.
    git_ops::summary::DiffFileMap many;
    for (int i = 0; i < 801; ++i) {
        const std::string name = fmt::format("m/{:04}.txt", i);
        write_file(root / name, "1\n");
        git_ops::summary::apply_status_entry({'?', '?', name, std::nullopt}, many);
    }
    git_ops::untracked_stats::apply_untracked_file_stats(root, many);
    EXPECT_EQ(many.at("m/0799.txt").additions, 1u);
    EXPECT_FALSE(many.at("m/0799.txt").stats_incomplete);
    EXPECT_TRUE(many.at("m/0800.txt").stats_incomplete);
    EXPECT_EQ(git_ops::untracked_stats::count_untracked_text_line_additions(
                  root, {{'?', '?', "three.txt", std::nullopt}, {'?', '?', "zero.bin", std::nullopt}}),
              3u);
}

TEST_F(GitViewsTest, DiffDetailRows) {
    // Before the first commit: no branch, staged new files are "added".
    write("first.txt", "1\n2\n");
    git({"add", "first.txt"});
    auto fresh = detail(repo_);
    EXPECT_EQ(fresh.branch, std::nullopt);
    ASSERT_EQ(fresh.files.size(), 1u);
    EXPECT_EQ(fresh.files[0].status, "added");
    EXPECT_TRUE(fresh.files[0].staged);
    EXPECT_EQ(fresh.files[0].additions, 2u);

    write("old.txt", "keep\nthese\nlines\n");
    write("both.txt", "a\n");
    write("pic.bin", "\x01\x02\0"s);
    commit_all();
    EXPECT_TRUE(detail(repo_).files.empty());
    EXPECT_EQ(detail(repo_).status_summary, "");

    git({"mv", "old.txt", "new.txt"});
    write("both.txt", "a\nb\n");
    git({"add", "both.txt"});
    write("both.txt", "a\nb\nc\n");
    write("pic.bin", "\x03\0"s);
    write("three.txt", "a\nb\nc");
    auto d = detail(repo_);
    EXPECT_EQ(d.branch, "main");
    EXPECT_EQ(d.total_files, d.files.size());
    EXPECT_FALSE(d.truncated);
    std::vector<std::string> order;
    for (const auto& f : d.files) order.push_back(f.path);
    EXPECT_EQ(order, (std::vector<std::string>{"both.txt", "new.txt", "pic.bin", "three.txt"}));
    const auto* renamed = find_file(d, "new.txt");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->status, "renamed");
    EXPECT_EQ(renamed->old_path, "old.txt");
    EXPECT_EQ(find_file(d, "old.txt"), nullptr);
    const auto* both = find_file(d, "both.txt");
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->staged && both->unstaged);
    EXPECT_EQ(both->additions, 2u);
    const auto* pic = find_file(d, "pic.bin");
    ASSERT_TRUE(pic);
    EXPECT_TRUE(pic->binary);
    EXPECT_EQ(pic->additions + pic->deletions, 0u);
    const auto* three = find_file(d, "three.txt");
    ASSERT_TRUE(three);
    EXPECT_TRUE(three->untracked && three->unstaged && !three->staged);
    EXPECT_EQ(three->additions, 3u);
    EXPECT_EQ(std::count(d.status_summary.begin(), d.status_summary.end(), '\n'), 3);

    git({"checkout", "-q", "--detach"});
    EXPECT_EQ(detail(repo_).branch, "HEAD");

    fs::create_directories(repo_ / "sub");
    EXPECT_EQ(run_git_task(git_ops::detail::get_git_diff_detail((repo_ / "sub").string())).error(), "Not a git repository");
}

TEST_F(GitViewsTest, DiffDetailCacheServesTheSameTextForUnderOneAndAHalfSeconds) {
    auto clock = std::make_shared<platform::async::ManualClock>();
    git_commands::set_diff_detail_clock_for_tests(clock);
    git_commands::reset_diff_detail_cache_for_tests();
    write("a.txt", "a\n");
    const std::string dir = repo_.string();
    auto ask = [](std::string text) { return run_git_task(git_commands::get_git_diff_detail_command(std::move(text))); };

    EXPECT_EQ(ask(dir)->total_files, 1u);
    write("b.txt", "b\n");
    clock->advance(1s);
    EXPECT_EQ(ask(dir)->total_files, 1u) << "answered from the cache, git not run";
    // A failure for another text leaves the entry in place.
    EXPECT_FALSE(ask((root_ / "missing").string()));
    EXPECT_EQ(ask(dir)->total_files, 1u);
    // Spelled differently: not the same text.
    EXPECT_EQ(ask(dir + "/")->total_files, 2u);
    clock->advance(2s);
    EXPECT_EQ(ask(dir)->total_files, 2u);

    git_commands::set_diff_detail_clock_for_tests(nullptr);
    git_commands::reset_diff_detail_cache_for_tests();
}

std::vector<fs::path> leftover_empty_sources() {
    std::vector<fs::path> found;
    auto dir = utils::filesystem::get_app_temp_dir_blocking();
    EXPECT_TRUE(dir);
    for (const auto& entry : fs::directory_iterator(*dir))
        if (entry.path().filename().string().starts_with("tovalo-empty-diff-source-")) found.push_back(entry.path());
    return found;
}

TEST_F(GitViewsTest, FilePatches) {
    write("tracked.txt", "one\n");
    write("dir/gone.txt", "bye\n");
    commit_all();

    write("new.txt", "first\nsecond\n");
    auto untracked = patch(repo_, "new.txt");
    ASSERT_TRUE(untracked) << untracked.error();
    EXPECT_EQ(untracked->staged_patch, "");
    // Against the empty file: every line added.
    EXPECT_NE(untracked->unstaged_patch.find("@@ -0,0 +1,2 @@\n+first\n+second\n"), std::string::npos)
        << untracked->unstaged_patch;
    // Named as Git names a new file: no temporary file's path or process id.
    EXPECT_EQ(untracked->unstaged_patch.rfind("diff --git a/new.txt b/new.txt\nnew file mode 100644\n", 0), 0u)
        << untracked->unstaged_patch;
    EXPECT_NE(untracked->unstaged_patch.find("\n--- /dev/null\n+++ b/new.txt\n"), std::string::npos)
        << untracked->unstaged_patch;
    EXPECT_FALSE(untracked->truncated);
    EXPECT_TRUE(leftover_empty_sources().empty());

    write("tracked.txt", "one\ntwo\n");
    git({"add", "tracked.txt"});
    write("tracked.txt", "one\ntwo\nthree\n");
    auto both = patch(repo_, "tracked.txt");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->path, "tracked.txt");
    EXPECT_NE(both->staged_patch.find("+two"), std::string::npos);
    EXPECT_NE(both->unstaged_patch.find("+three"), std::string::npos);

    fs::remove(repo_ / "dir" / "gone.txt");
    auto deleted = patch(repo_, "dir/gone.txt");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->path, "dir/gone.txt");
    EXPECT_NE(deleted->unstaged_patch.find("deleted file mode"), std::string::npos);

    auto unknown = patch(repo_, "nothing/here.txt");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->staged_patch + unknown->unstaged_patch, "");

    for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
             {"", "Path cannot be empty"},
             {"/abs", "Path must be relative to project directory"},
             {"a/../b", "Path must not contain traversal components (..)"}})
        EXPECT_EQ(patch(repo_, path).error(), text) << path;
    fs::create_directories(root_ / "plain");
    EXPECT_EQ(patch(root_ / "plain", "x").error(), "Not a git repository");
}

std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A path is a name: the characters of a pattern in it never bring in the
// diffs of other files.
TEST_F(GitViewsTest, PatchPathsAreNamesNotPatterns) {
    const std::vector<std::string> names = {"star*.txt", "starX.txt", "[ab].txt", "a.txt", "b.txt", "q?.txt", "qq.txt"};
    for (const auto& name : names) write(name, "one\n");
    commit_all();
    for (const auto& name : names) write(name, "one\nstaged " + name + "\n");
    git({"add", "-A"});
    for (const auto& name : names) write(name, "one\nstaged " + name + "\nunstaged " + name + "\n");

    for (const std::string name : {"star*.txt", "[ab].txt", "q?.txt"}) {
        SCOPED_TRACE(name);
        auto r = patch(repo_, name);
        ASSERT_TRUE(r) << r.error();
        for (const std::string& text : {r->staged_patch, r->unstaged_patch}) {
            EXPECT_EQ(occurrences(text, "diff --git "), 1u) << text;
            EXPECT_NE(text.find("diff --git a/" + name + " b/" + name + "\n"), std::string::npos) << text;
        }
    }
    // No file has this name, however many the pattern would match.
    auto none = patch(repo_, "*.txt");
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->staged_patch + none->unstaged_patch, "");
}

// A git that never ends is killed with everything it started once the run's
// limit passes, and the view fails with a text that says so.
TEST_F(GitViewsTest, AGitThatHangsIsKilledWithItsGroupAtTheLimit) {
    write("a.txt", "a\n");
    commit_all();
    write("a.txt", "b\n");
    const std::string dir = repo_.string();
    const fs::path pids = root_ / "pids";
    fs::create_directories(pids);
    // Each run writes its id first, then starts a child of its own, writes
    // its id, and waits for ever: a git killed at any point has written
    // either none of its ids or whole ones.
    const fs::path bin = tovalo::testing::fake_git(
        root_ / "binhang", "#!/bin/sh\n" + tovalo::testing::shell_line_writing_id("$$", pids / "git-$$") +
                               "sleep 600 &\n" + tovalo::testing::shell_line_writing_id("$!", pids / "child-$$") +
                               "wait\n");
    const char* inherited = std::getenv("PATH");
    ScopedEnv path("PATH", (bin.string() + ":" + (inherited ? inherited : "/usr/bin:/bin")).c_str());
    git_ops::ScopedGitRunTimeLimitForTests limit(300ms);
    // The scripted git starts "sleep" and writes the ids, which no view's git may.
    utils::git::ScopedViewConfinementAllowanceForTests allowed(
        {{"/usr/bin", platform::process::kLandlockExecute}, {pids, platform::process::kLandlockCreate}});

    struct Case {
        const char* view;
        std::function<std::string()> error;
        std::string expected;
    };
    const std::string timed_out = " failed: git timed out after 0.3 seconds";
    const Case cases[] = {
        {"snapshot", [&] { return run_git_task(git_ops::status::get_git_status_snapshot(dir, std::nullopt)).error(); },
         "git status --porcelain" + timed_out},
        {"detail", [&] { return run_git_task(git_ops::detail::get_git_diff_detail(dir)).error(); },
         "git status --porcelain" + timed_out},
        {"patch", [&] { return patch(repo_, "a.txt").error(); }, "git diff -- <path>" + timed_out},
        {"changes key", [&] { return run_git_task(git_commands::git_changes_key(dir)).error(); },
         "git diff <base>" + timed_out},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.view);
        // A change of the Git folder: the stall the case before left is no
        // longer the repository's, and this view runs its own git.
        write(".git/view", c.view);
        EXPECT_EQ(c.error(), c.expected);
    }
    std::size_t gits = 0;
    for (const auto& entry : fs::directory_iterator(pids)) {
        if (entry.path().extension() == ".partial") continue;
        const auto pid = tovalo::testing::read_pid_file(entry.path(), 5000ms);
        ASSERT_TRUE(pid) << entry.path();
        const bool is_git = entry.path().filename().string().starts_with("git-");
        gits += is_git;
        // Git itself is reaped; its own child, orphaned by the kill, has ended.
        EXPECT_TRUE(is_git ? tovalo::testing::process_gone(*pid, 5000ms) : tovalo::testing::process_ended(*pid, 5000ms))
            << entry.path();
    }
    EXPECT_GE(gits, 4u);
}

TEST_F(GitViewsTest, LongPatchesAreCutToTheBudget) {
    write("big.txt", "");
    commit_all();
    std::string content;
    while (content.size() < 600'000) content += "line of text \xe2\x82\xac\n";
    write("big.txt", content);
    for (const auto& [max_bytes, limit] : std::vector<std::pair<std::optional<std::uint64_t>, std::size_t>>{
             {std::nullopt, 450'000}, {0, 20'000}, {5'000'000, 2'000'000}}) {
        auto r = patch(repo_, "big.txt", max_bytes);
        ASSERT_TRUE(r) << r.error();
        const auto& text = r->unstaged_patch;
        const bool cut = limit < 600'000;
        EXPECT_EQ(r->truncated, cut);
        if (!cut) continue;
        ASSERT_TRUE(text.ends_with(git_ops::patch::kTruncationMarker));
        const std::size_t kept = text.size() - git_ops::patch::kTruncationMarker.size();
        EXPECT_GE(kept, limit);
        EXPECT_LE(kept, limit + 3);
        EXPECT_TRUE(platform::text::is_valid_utf8(text));
    }
}

TEST_F(GitViewsTest, ChangesKeyFollowsTheWorkTree) {
    // Before the first commit the diff is taken against the empty tree.
    EXPECT_EQ(key(repo_), kEmptySha256);
    write("tracked.txt", "one\n");
    write(".gitignore", "*.log\n");
    commit_all();
    const std::string clean = key(repo_);
    EXPECT_EQ(clean, kEmptySha256);

    write("tracked.txt", "one\ntwo\n");
    const std::string edited = key(repo_);
    EXPECT_NE(edited, clean);
    git({"add", "tracked.txt"});
    EXPECT_EQ(key(repo_), edited) << "staging alone keeps the key";

    write("ignored.log", "noise");
    EXPECT_EQ(key(repo_), edited) << "ignored files take no part";

    write("untracked.txt", "u1");
    const std::string added = key(repo_);
    EXPECT_NE(added, edited);
    write("untracked.txt", "u2");
    const std::string reedited = key(repo_);
    EXPECT_NE(reedited, added);
    fs::rename(repo_ / "untracked.txt", repo_ / "renamed.txt");
    EXPECT_NE(key(repo_), reedited);
    EXPECT_EQ(key(repo_), key(repo_));

    // Names Git would read as other names: a line feed, bytes that are not
    // UTF-8, a leading double quote.
    std::string previous = key(repo_);
    for (const std::string& name : {"line\nfeed.txt"s, "bad\xff\xfe.txt"s, "\"quoted.txt"s, "tab\there.txt"s}) {
        SCOPED_TRACE(name);
        write(name, "content of " + name);
        auto r = run_git_task(git_commands::git_changes_key(repo_.string()));
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(std::regex_match(*r, std::regex("[0-9a-f]{64}")));
        EXPECT_NE(*r, previous);
        previous = *r;
        write(name, "other content");
        EXPECT_NE(key(repo_), previous) << "the file's content is read under its real name";
        previous = key(repo_);
    }

    fs::create_directories(repo_ / "sub");
    EXPECT_EQ(run_git_task(git_commands::git_changes_key((repo_ / "sub").string())).error(), "Not a git repository");
}

TEST_F(GitViewsTest, MissingGitAndFailingGit) {
    write("a.txt", "a\n");
    commit_all();
    write("a.txt", "b\n");
    const std::string dir = repo_.string();
    const fs::path empty_bin = root_ / "empty-bin";
    fs::create_directories(empty_bin);
    {
        ScopedEnv path("PATH", empty_bin.c_str());
        const std::string missing = "No such file or directory";
        EXPECT_EQ(run_git_task(git_ops::status::get_git_status_snapshot(dir, std::nullopt)).error(),
                  std::string(kGitMissing) + "git status --porcelain failed: " + missing);
        EXPECT_EQ(run_git_task(git_ops::detail::get_git_diff_detail(dir)).error(),
                  std::string(kGitMissing) + "git status --porcelain failed: " + missing);
        EXPECT_EQ(patch(repo_, "a.txt").error(), std::string(kGitMissing) + "git diff -- <path> failed: " + missing);
        EXPECT_EQ(run_git_task(git_commands::git_changes_key(dir)).error(),
                  std::string(kGitMissing) + "git diff <base> failed: " + missing);
    }
    {
        ScopedEnv path("PATH", tovalo::testing::fake_git(root_ / "bin128", "#!/bin/sh\necho 'fatal: boom' >&2\nexit 128\n").c_str());
        EXPECT_EQ(run_git_task(git_ops::status::get_git_status_snapshot(dir, std::nullopt)).error(),
                  "git status --porcelain failed (exit status: 128): fatal: boom\n");
        EXPECT_EQ(patch(repo_, "a.txt").error(), "git diff -- <path> failed (exit status: 128): fatal: boom\n");
    }
    {
        ScopedEnv path("PATH", tovalo::testing::fake_git(root_ / "binkill", "#!/bin/sh\nkill -9 $$\n").c_str());
        EXPECT_EQ(run_git_task(git_ops::detail::get_git_diff_detail(dir)).error(),
                  "git status --porcelain failed (signal: 9 (SIGKILL)): ");
    }
}

// The desktop's own views run on submodules and with the repository's whole
// configuration; the kernel still lets no program but Git's own run, and no
// file outside the repository be read.
TEST_F(GitViewsTest, ASubmodulesOwnFilterAndLinksOutOfTheGitFolderReachNothing) {
    const fs::path canaries = root_ / "canaries";
    fs::create_directories(canaries);
    const fs::path script = root_ / "bin" / "own-clean";
    write_file(script, fmt::format("#!/bin/sh\necho ran >> '{}'\ncat\n", (canaries / "own-clean").string()));
    fs::permissions(script, fs::perms::owner_all);

    const fs::path source = root_ / "subsource";
    fs::create_directories(source);
    git({"init", "-q", "-b", "main"}, source);
    write_file(source / "data.txt", "data\n");
    write_file(source / ".gitattributes", "*.txt filter=own\n");
    git({"add", "-A"}, source);
    git({"commit", "-q", "-m", "sub"}, source);
    write("top.txt", "top\n");
    git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", source.string(), "sub"});
    commit_all();
    // The submodule's own settings, inside the project's Git folder.
    git({"config", "-f", (repo_ / ".git" / "modules" / "sub" / "config").string(), "filter.own.clean", script.string()});
    write("sub/data.txt", "DATA\n");
    write("top.txt", "top\nchanged\n");
    // Plain git runs the filter here (a change of the same size is hashed
    // through it): the test plants what it claims to.
    git({"status", "--porcelain"});
    ASSERT_TRUE(fs::exists(canaries / "own-clean"));
    fs::remove(canaries / "own-clean");
    write("sub/data.txt", "DAta\n");

    auto listed = run_git_task(git_commands::get_git_diff_detail_command(repo_.string()));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(std::ranges::any_of(listed->files, [](const auto& file) { return file.path == "top.txt"; }));
    for (const std::string path : {".", "sub", "top.txt"}) (void)patch(repo_, path);
    (void)key(repo_);
    EXPECT_FALSE(fs::exists(canaries / "own-clean"));

    // A Git folder whose objects and refs are links into another repository.
    const fs::path secrets = root_ / "ssh";
    fs::create_directories(secrets);
    git({"init", "-q", "-b", "main"}, secrets);
    write_file(secrets / "id_ed25519", "canary-key\n");
    git({"add", "-A"}, secrets);
    git({"commit", "-q", "-m", "keys"}, secrets);
    const fs::path linked = root_ / "linked";
    write_file(linked / "readme.md", "mine\n");
    git({"init", "-q", "-b", "main"}, linked);
    for (const std::string name : {"objects", "refs", "index"}) {
        fs::remove_all(linked / ".git" / name);
        fs::create_symlink(secrets / ".git" / name, linked / ".git" / name);
    }
    ASSERT_NE(git({"ls-files"}, linked).find("id_ed25519"), std::string::npos);
    std::string answers;
    if (auto d = run_git_task(git_commands::get_git_diff_detail_command(linked.string())))
        answers += git_types::to_json_text(*d);
    for (const std::string path : {".", "id_ed25519"})
        if (auto p = patch(linked, path)) answers += p->staged_patch + p->unstaged_patch;
    EXPECT_EQ(answers.find("canary"), std::string::npos) << answers;
    EXPECT_EQ(answers.find("id_ed25519"), std::string::npos) << answers;
}

// What the kernel itself refuses a view's git, and what it lets run.
TEST_F(GitViewsTest, AViewsGitExecutesOnlyGitsOwnProgramsAndReadsOnlyItsRepository) {
    const fs::path canaries = root_ / "canaries";
    fs::create_directories(canaries);
    write_file(root_ / "outside" / "secret.txt", "canary-outside\n");
    write("inside.txt", "inside\n");
    fs::create_symlink(root_ / "outside" / "secret.txt", repo_ / ".git" / "linked-secret");
    const auto run = [&](std::vector<std::string> args) {
        auto ran = platform::process::run(utils::git::view_command({std::move(args), repo_, std::nullopt, {}}),
                                          std::chrono::seconds(60));
        EXPECT_TRUE(ran) << ran.error().to_string();
        return ran ? *ran : platform::process::Output{};
    };
    // A shell an alias would start.
    const auto shell = run({"-c", fmt::format("alias.planted=!echo ran > '{}'", (canaries / "alias").string()), "planted"});
    EXPECT_FALSE(shell.status.success());
    EXPECT_FALSE(fs::exists(canaries / "alias"));
    // A link inside the Git folder to a file outside: the kernel checks where it leads.
    const auto linked = run({"hash-object", (repo_ / ".git" / "linked-secret").string()});
    EXPECT_FALSE(linked.status.success()) << linked.stdout_bytes;
    // Git's own programs of its exec-path run: "git --exec-path"'s folder holds git itself.
    const auto own = run({"-c", "alias.st=status", "st", "--porcelain"});
    EXPECT_TRUE(own.status.success()) << own.stderr_bytes;
    EXPECT_NE(own.stdout_bytes.find("inside.txt"), std::string::npos);
    const auto helper = run({"rev-parse", "--is-inside-work-tree"});
    EXPECT_EQ(helper.stdout_bytes, "true\n");
}

// A view whose caller went away (its limit passed, a phone's call was
// dropped) ends the git runs it started on the pool, instead of leaving
// each to hold its thread until the run's own limit: with a FIFO that the
// settings include and nobody writes, every run waits in Git's read of them.
TEST_F(GitViewsTest, AViewWhoseCallerLeftEndsTheGitRunsItStarted) {
    // Made first, ended last: the FIFO lets any reader go before the
    // runtime's end waits for its pool.
    auto rt = tovalo::testing::make_runtime();
    write("tracked.txt", "one\n");
    commit_all();
    write("tracked.txt", "two\n");
    tovalo::testing::UnwrittenFifo fifo(repo_ / ".git" / "held.config");
    ASSERT_TRUE(fifo.made());
    {
        std::ofstream config(repo_ / ".git" / "config", std::ios::app);
        config << "[include]\n\tpath = held.config\n";
    }
    auto view = tovalo::testing::start(
        *rt, platform::async::timeout(6s, git_ops::status::run_status_and_numstat(git_ops::GitPlace(repo_.string()),
                                                                                  "Failed to spawn git")));
    // The first of the status and both diffs waits in the FIFO, the others
    // wait their turn in the repository's lane.
    const bool held = tovalo::testing::eventually([] { return tovalo::testing::descendants_named("git") == 1; }, 5s);
    ASSERT_TRUE(view.wait());
    EXPECT_TRUE(held) << tovalo::testing::descendants_named("git") << " git processes held";
    EXPECT_FALSE(view.take()) << "the view answered";
    EXPECT_TRUE(tovalo::testing::eventually([] { return tovalo::testing::descendants_named("git") == 0; }, 10s))
        << tovalo::testing::descendants_named("git") << " git processes left";
    auto& pool = rt->blocking_pool();
    EXPECT_TRUE(tovalo::testing::eventually([&] { return pool.idle_threads() == pool.threads(); }, 10s))
        << pool.threads() - pool.idle_threads() << " pool threads busy";
}

// A Git whose libraries lie only where its loader is told to look, outside
// the system's folders and its own installation (a store layout: Nix,
// Guix): here a copy of Git that needs its zlib under another name, found
// only through LD_LIBRARY_PATH. A view's git starts and reads its repository.
TEST_F(GitViewsTest, AGitWhoseLibrariesLieInAStoreOfTheirOwnStarts) {
    int error = 0;
    const char* inherited = std::getenv("PATH");
    const auto found = platform::process::find_on_path("git", inherited ? inherited : "/usr/bin:/bin", error);
    ASSERT_TRUE(found);
    const fs::path system_git = fs::canonical(*found);
    const auto listed = platform::process::run(platform::process::Command("ldd").arg(system_git.string()), 30s);
    ASSERT_TRUE(listed && listed->status.success());
    std::smatch zlib;
    if (!std::regex_search(listed->stdout_bytes, zlib, std::regex("libz\\.so\\.1 => (/[^ ]+) ")))
        GTEST_SKIP() << "this machine's git does not load zlib as libz.so.1: " << listed->stdout_bytes;
    const fs::path store = root_ / "store";
    const fs::path bin = store / "git" / "bin";
    const fs::path libs = store / "zlib" / "lib";
    fs::create_directories(bin);
    fs::create_directories(libs);
    // The same length, so that the copy's string table keeps its layout.
    std::ifstream in(system_git, std::ios::binary);
    std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string needed("libz.so.1\0", 10);
    const auto at = program.find(needed);
    ASSERT_NE(at, std::string::npos);
    program.replace(at, needed.size(), std::string("libQ.so.1\0", 10));
    write_file(bin / "git", program);
    fs::permissions(bin / "git", fs::perms::owner_all);
    fs::copy_file(fs::canonical(fs::path(zlib[1].str())), libs / "libQ.so.1");

    ScopedEnv path("PATH", (bin.string() + ":" + (inherited ? inherited : "/usr/bin:/bin")).c_str());
    ScopedEnv library_path("LD_LIBRARY_PATH", libs.c_str());
    write("inside.txt", "inside\n");
    auto ran = platform::process::run(
        utils::git::view_command({{"status", "--porcelain", "--untracked-files=all"}, repo_, std::nullopt, {}}), 60s);
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_TRUE(ran->status.success()) << ran->stderr_bytes;
    EXPECT_NE(ran->stdout_bytes.find("inside.txt"), std::string::npos) << ran->stdout_bytes;
}

// A Git installed in the home folder's ~/.local/bin, and one that takes a
// library of its own from ~/.local/share: the folder around the installation
// (~/.local) and that library's folder hold the keyrings and the program's
// data, and a view's git, which runs and reads its repository, reads neither.
TEST_F(GitViewsTest, GitsInstallationIsGrantedNoFolderHoldingThePlacesAPhoneMayNotSee) {
    int error = 0;
    const char* inherited = std::getenv("PATH");
    const std::string inherited_path = inherited ? inherited : "/usr/bin:/bin";
    const auto found = platform::process::find_on_path("git", inherited_path, error);
    ASSERT_TRUE(found);
    const fs::path system_git = fs::canonical(*found);
    const fs::path local = root_ / "home" / ".local";
    const fs::path secrets[] = {local / "share" / "keyrings" / "login.keyring",
                                local / "share" / "app.tovalo.preview" / "state.db"};
    for (const auto& secret : secrets) write_file(secret, "canary-" + secret.filename().string() + "\n");
    std::ifstream in(system_git, std::ios::binary);
    const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    write("inside.txt", "inside\n");

    // A library the system's git names itself (not the C library, which every
    // other library loads too), as the loader resolves it:
    // "\tlibz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x...)".
    const auto listed = platform::process::run(platform::process::Command("ldd").arg(system_git.string()), 30s);
    ASSERT_TRUE(listed) << listed.error().detail();
    std::optional<std::pair<std::string, fs::path>> own_library;
    const std::regex entry("\t(lib[^ /]+\\.so[^ ]*) => (/[^ ]+) ");
    for (std::sregex_iterator it(listed->stdout_bytes.begin(), listed->stdout_bytes.end(), entry), end; it != end; ++it) {
        const std::string name = (*it)[1].str();
        if (name.starts_with("libc.so") || program.find(name + '\0') == std::string::npos) continue;
        own_library.emplace(name, fs::canonical(fs::path((*it)[2].str())));
        break;
    }
    ASSERT_TRUE(own_library) << "the system's git names no library of its own: " << listed->stdout_bytes;

    struct Case {
        std::string name;
        // The copy of Git and the library path it is started with.
        std::function<std::optional<std::string>()> install;
    };
    const Case cases[] = {
        {"git in ~/.local/bin",
         [&]() -> std::optional<std::string> {
             write_file(local / "bin" / "git", program);
             fs::permissions(local / "bin" / "git", fs::perms::owner_all);
             return std::nullopt;
         }},
        {"its " + own_library->first + " in ~/.local/share",
         [&]() -> std::optional<std::string> {
             // Renamed in the copy, to a name of the same length (its string
             // table keeps its layout) that only ~/.local/share holds: a git
             // that starts has taken it from there.
             const auto& [name, library] = *own_library;
             const std::string renamed_name = "tvl" + name.substr(3);
             std::string renamed = program;
             renamed.replace(renamed.find(name + '\0'), name.size(), renamed_name);
             write_file(local / "bin" / "git", renamed);
             fs::permissions(local / "bin" / "git", fs::perms::owner_all);
             fs::remove(local / "share" / renamed_name);
             fs::copy_file(library, local / "share" / renamed_name);
             return (local / "share").string();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto library_path = c.install();
        ScopedEnv path("PATH", ((local / "bin").string() + ":" + inherited_path).c_str());
        std::optional<ScopedEnv> libraries;
        if (library_path) libraries.emplace("LD_LIBRARY_PATH", library_path->c_str());
        const auto run = [&](std::vector<std::string> args) {
            auto ran = platform::process::run(utils::git::view_command({std::move(args), repo_, std::nullopt, {}}), 60s);
            return ran ? std::optional(*ran) : std::nullopt;
        };
        // The copy runs and reads its repository: a read that fails below is
        // refused, not one of a git that never started.
        const auto status = run({"status", "--porcelain", "--untracked-files=all"});
        ASSERT_TRUE(status);
        ASSERT_TRUE(status->status.success()) << status->stderr_bytes;
        EXPECT_NE(status->stdout_bytes.find("inside.txt"), std::string::npos) << status->stdout_bytes;
        for (const auto& secret : secrets) {
            const auto read = run({"hash-object", secret.string()});
            ASSERT_TRUE(read);
            EXPECT_FALSE(read->status.success()) << secret << " was read: " << read->stdout_bytes;
        }
    }
}

} // namespace
} // namespace tovalo::commands::filesystem::git
