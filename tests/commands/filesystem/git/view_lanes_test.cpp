// The lanes of the Git views: a repository runs one job at a time, whatever
// the kind of view, and no thread waits for its git. The same request joins
// the running job and shares its answer, another waits its turn without a
// thread, and the job ends with its last caller. A FIFO the settings include,
// which nobody writes, holds every git that reads them for as long as the
// test wants.
#include "commands/filesystem/git/git_ops/changes_key.hpp"
#include "commands/filesystem/git/git_ops/detail.hpp"
#include "commands/filesystem/git/git_ops/patch.hpp"
#include "commands/filesystem/git/git_ops/pool.hpp"
#include "commands/filesystem/git/git_ops/status.hpp"
#include "commands/filesystem/git/git_repo.hpp"
#include "platform/async/blocking_jobs.hpp"
#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovalo::commands::filesystem::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovalo::testing::descendant_ids_named;
using tovalo::testing::descendants_named;
using tovalo::testing::eventually;

std::size_t busy_threads(platform::async::BlockingPool& pool) {
    const auto threads = pool.threads();
    const auto idle = pool.idle_threads();
    return threads > idle ? threads - idle : 0;
}

using Snapshot = git_ops::GitResult<git_types::GitStatusSnapshotResponse>;

std::string text_of(const Snapshot& snapshot) {
    return snapshot ? git_types::to_json_text(*snapshot) : "error: " + snapshot.error();
}

class GitViewLanesTest : public tovalo::testing::GitRepoTest {
protected:
    void SetUp() override {
        GitRepoTest::SetUp();
        write("tracked.txt", "one\n");
        write("other.txt", "one\n");
        commit_all();
        write("tracked.txt", "one\ntwo\n");
        write("other.txt", "one\nthree\n");
    }

    platform::async::Task<Snapshot> snapshot() { return git_ops::status::get_git_status_snapshot(repo_.string(), 5); }
};

// A snapshot's three runs (the status and both numstat diffs) wait in the
// repository's one lane: however many snapshots are asked for together, one
// git runs, no pool thread waits for it, and every caller gets what the runs
// made, an answer or a failure alike.
TEST_F(GitViewLanesTest, JoinedSnapshotsShareOneRunAndItsOutcome) {
    enum class End { released, killed };
    for (const End end : {End::released, End::killed}) {
        SCOPED_TRACE(end == End::released ? "released" : "killed");
        // Made before the FIFO, ended after it: its end waits for its pool.
        auto rt = tovalo::testing::make_runtime();
        tovalo::testing::HeldGitSettings held(repo_);
        ASSERT_TRUE(held.made());
        const auto callers_before = git_ops::view_job_callers_for_tests();
        constexpr std::size_t kCallers = 4;
        std::vector<tovalo::testing::Started<Snapshot>> calls;
        for (std::size_t i = 0; i < kCallers; ++i) calls.push_back(tovalo::testing::start(*rt, snapshot()));
        ASSERT_TRUE(eventually([&] { return git_ops::view_job_callers_for_tests() == callers_before + 3 * kCallers; }))
            << git_ops::view_job_callers_for_tests() - callers_before << " callers in the lanes";
        ASSERT_TRUE(eventually([] { return descendants_named("git") >= 1; }));
        EXPECT_FALSE(eventually([] { return descendants_named("git") > 1; }, 500ms));
        EXPECT_EQ(busy_threads(rt->blocking_pool()), 0u);

        if (end == End::killed)
            for (const pid_t pid : descendant_ids_named("git")) ::kill(pid, SIGKILL);
        else
            held.release();
        for (auto& call : calls) ASSERT_TRUE(call.wait());
        std::vector<std::string> answers;
        for (auto& call : calls) answers.push_back(text_of(call.take()));
        for (const auto& answer : answers) EXPECT_EQ(answer, answers.front());
        if (end == End::released) {
            EXPECT_NE(answers.front().find(R"("unstagedCount":2)"), std::string::npos) << answers.front();
            EXPECT_EQ(text_of(tovalo::testing::run(*rt, snapshot())), answers.front());
        } else {
            EXPECT_TRUE(answers.front().starts_with("error: git status --porcelain failed")) << answers.front();
        }
    }
}

// A job goes on while one of its callers still waits, whichever caller left
// first, and ends (its git killed, its thread free) when the last one leaves.
TEST_F(GitViewLanesTest, AJobEndsWhenItsLastCallerLeavesAndNotBefore) {
    struct Case {
        const char* name;
        std::chrono::seconds first_bound;  // the caller that started the jobs
        std::chrono::seconds second_bound; // the one that joined them
    };
    for (const Case c : {Case{"the leader leaves first", 2s, 4s}, Case{"the joiner leaves first", 4s, 2s}}) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<platform::async::ManualClock>();
        auto rt = tovalo::testing::make_runtime(clock);
        tovalo::testing::HeldGitSettings held(repo_);
        ASSERT_TRUE(held.made());
        const auto callers_before = git_ops::view_job_callers_for_tests();
        const auto running_before = git_ops::running_view_jobs_for_tests();
        auto first = tovalo::testing::start(*rt, platform::async::timeout(c.first_bound, snapshot()));
        ASSERT_TRUE(eventually([&] { return git_ops::view_job_callers_for_tests() == callers_before + 3; }));
        auto second = tovalo::testing::start(*rt, platform::async::timeout(c.second_bound, snapshot()));
        ASSERT_TRUE(eventually([&] { return git_ops::view_job_callers_for_tests() == callers_before + 6; }));
        // The two callers' bounds, each one's wait for its status run, and the
        // running git's own limit.
        ASSERT_TRUE(eventually([&] { return rt->manual_sleepers() == 5 && descendants_named("git") == 1; }));

        clock->advance(2s);
        auto& gone = c.first_bound == 2s ? first : second;
        ASSERT_TRUE(gone.wait());
        EXPECT_FALSE(gone.take().has_value());
        EXPECT_EQ(git_ops::view_job_callers_for_tests(), callers_before + 3);
        // Nothing is to end now: given a second to, the job still runs its git.
        std::this_thread::sleep_for(1000ms);
        EXPECT_EQ(git_ops::running_view_jobs_for_tests(), running_before + 1);
        EXPECT_TRUE(eventually([] { return descendants_named("git") == 1; }));

        clock->advance(2s);
        auto& last = c.first_bound == 2s ? second : first;
        ASSERT_TRUE(last.wait());
        EXPECT_FALSE(last.take().has_value());
        EXPECT_TRUE(eventually([] { return descendants_named("git") == 0; }, 10s))
            << descendants_named("git") << " git processes left";
        EXPECT_TRUE(eventually([&] { return busy_threads(rt->blocking_pool()) == 0; }, 10s))
            << busy_threads(rt->blocking_pool()) << " pool threads busy";
        EXPECT_EQ(git_ops::view_job_callers_for_tests(), callers_before);
    }
}

// Two patches of different files are two requests: the second waits for the
// first, holding neither a thread nor a git, and each gets its own file's
// patch once the settings can be read.
TEST_F(GitViewLanesTest, AnotherRequestWaitsItsTurnHoldingNothing) {
    auto rt = tovalo::testing::make_runtime();
    tovalo::testing::HeldGitSettings held(repo_);
    ASSERT_TRUE(held.made());
    const auto waiting_before = git_ops::waiting_view_jobs_for_tests();
    auto tracked = tovalo::testing::start(*rt, git_ops::patch::get_git_file_diff_patch(repo_.string(), "tracked.txt", std::nullopt));
    ASSERT_TRUE(eventually([] { return descendants_named("git") == 1; }));
    auto other = tovalo::testing::start(*rt, git_ops::patch::get_git_file_diff_patch(repo_.string(), "other.txt", std::nullopt));
    ASSERT_TRUE(eventually([&] { return git_ops::waiting_view_jobs_for_tests() == waiting_before + 1; }));
    EXPECT_FALSE(eventually([] { return descendants_named("git") > 1; }, 500ms));
    EXPECT_EQ(busy_threads(rt->blocking_pool()), 0u);

    held.release();
    ASSERT_TRUE(tracked.wait());
    ASSERT_TRUE(other.wait());
    auto tracked_patch = tracked.take();
    auto other_patch = other.take();
    ASSERT_TRUE(tracked_patch) << tracked_patch.error();
    ASSERT_TRUE(other_patch) << other_patch.error();
    EXPECT_NE(tracked_patch->unstaged_patch.find("+two"), std::string::npos) << tracked_patch->unstaged_patch;
    EXPECT_EQ(tracked_patch->unstaged_patch.find("+three"), std::string::npos);
    EXPECT_NE(other_patch->unstaged_patch.find("+three"), std::string::npos) << other_patch->unstaged_patch;
    EXPECT_EQ(git_ops::waiting_view_jobs_for_tests(), waiting_before);
}

// Every kind of view of one repository waits in its one lane: a stalled
// repository asked for each of them holds one git child and no pool thread,
// and each view answers once the settings can be read.
TEST_F(GitViewLanesTest, EveryKindOfViewOfARepositoryHoldsOneGitAndNoThread) {
    auto rt = tovalo::testing::make_runtime();
    tovalo::testing::HeldGitSettings held(repo_);
    ASSERT_TRUE(held.made());
    const auto running_before = git_ops::running_view_jobs_for_tests();
    auto snapshot_call = tovalo::testing::start(*rt, snapshot());
    auto detail_call = tovalo::testing::start(*rt, git_ops::detail::get_git_diff_detail(repo_.string(), std::nullopt));
    auto patch_call =
        tovalo::testing::start(*rt, git_ops::patch::get_git_file_diff_patch(repo_.string(), "tracked.txt", std::nullopt));
    auto key_call = tovalo::testing::start(*rt, git_ops::get_git_changes_key(repo_.string()));
    ASSERT_TRUE(eventually([] { return descendants_named("git") == 1; }));
    ASSERT_TRUE(eventually([&] { return git_ops::waiting_view_jobs_for_tests() >= 3; }));
    EXPECT_FALSE(eventually([] { return descendants_named("git") > 1; }, 1000ms));
    EXPECT_EQ(git_ops::running_view_jobs_for_tests(), running_before + 1);
    EXPECT_EQ(busy_threads(rt->blocking_pool()), 0u);

    held.release();
    ASSERT_TRUE(snapshot_call.wait());
    ASSERT_TRUE(detail_call.wait());
    ASSERT_TRUE(patch_call.wait());
    ASSERT_TRUE(key_call.wait());
    EXPECT_NE(text_of(snapshot_call.take()).find(R"("unstagedCount":2)"), std::string::npos);
    auto detail = detail_call.take();
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->files.size(), 2u);
    auto patch = patch_call.take();
    ASSERT_TRUE(patch) << patch.error();
    EXPECT_NE(patch->unstaged_patch.find("+two"), std::string::npos) << patch->unstaged_patch;
    auto key = key_call.take();
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->size(), 64u);
}

// A phone's runs are pinned to the repository its admission confined, a
// desktop's find theirs: asked together for the same folder, the phone's
// never join the desktop's, whose result rests on a run the phone's grant
// would not make; the same desktop request asked again does join.
TEST_F(GitViewLanesTest, APhonesRunsNeverJoinADesktopsRunsOfTheSameFolder) {
    auto rt = tovalo::testing::make_runtime();
    std::error_code ec;
    const fs::path canonical = fs::canonical(repo_, ec);
    ASSERT_FALSE(ec);
    auto pinned = tovalo::testing::run(*rt, git_ops::admit_repository(canonical, utils::git::ViewScope{canonical, {}}));
    ASSERT_TRUE(pinned && *pinned) << (pinned ? std::string("no repository") : pinned.error());
    tovalo::testing::HeldGitSettings held(repo_);
    ASSERT_TRUE(held.made());
    const auto callers_before = git_ops::view_job_callers_for_tests();
    const auto waiting_before = git_ops::waiting_view_jobs_for_tests();
    auto desktop = tovalo::testing::start(*rt, snapshot());
    ASSERT_TRUE(eventually([&] { return git_ops::view_job_callers_for_tests() == callers_before + 3; }));
    ASSERT_TRUE(eventually([] { return descendants_named("git") == 1; }));
    auto again = tovalo::testing::start(*rt, snapshot());
    ASSERT_TRUE(eventually([&] { return git_ops::view_job_callers_for_tests() == callers_before + 6; }));
    EXPECT_EQ(git_ops::waiting_view_jobs_for_tests(), waiting_before + 2) << "the same request joins";

    auto phone = tovalo::testing::start(*rt, git_ops::status::get_git_status_snapshot(canonical.string(), 5, **pinned));
    ASSERT_TRUE(eventually([&] { return git_ops::view_job_callers_for_tests() == callers_before + 9; }));
    EXPECT_EQ(git_ops::waiting_view_jobs_for_tests(), waiting_before + 5) << "the phone's three runs wait their own turn";

    held.release();
    for (auto* call : {&desktop, &again, &phone}) {
        ASSERT_TRUE(call->wait());
        const auto answer = text_of(call->take());
        EXPECT_NE(answer.find(R"("unstagedCount":2)"), std::string::npos) << answer;
    }
    EXPECT_EQ(git_ops::view_job_callers_for_tests(), callers_before);
}

} // namespace
} // namespace tovalo::commands::filesystem::git
