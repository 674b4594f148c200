// A phone's Git views and workspace listing where the repository's settings
// would hold a reader for good (an include naming a FIFO no one writes), and
// on a kernel without Landlock: through the remote API's entry.
#include "files_fixture.hpp"

#include "commands/filesystem/git/git_ops/run.hpp"
#include "commands/filesystem/git/git_ops/status.hpp"
#include "support/hang_guard.hpp"
#include "support/no_landlock.hpp"
#include "platform/async/blocking_stop.hpp"
#include "utils/git/confinement.hpp"
#include "utils/seams/step_hook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

class RemoteGitReads : public FilesNamespaceTest {
protected:
    void TearDown() override { release_fifo_readers(); }

    // A read still held on the FIFO (where the program opens it itself)
    // ends, so that the calls waiting for it end before the test does.
    void release_fifo_readers() {
        if (fifo_.empty()) return;
        for (int idle = 0; idle < 20; std::this_thread::sleep_for(10ms)) {
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                ++idle;
                continue;
            }
            idle = 0;
            ::close(fd);
        }
    }

    void commit_project() {
        init_repository(project_);
        write_file(project_ / "tracked.txt", "one\n");
        commit_all(project_);
        write_file(project_ / "tracked.txt", "two\n");
    }

    fs::path fifo_;
};

TEST_F(RemoteGitReads, AnIncludedFifoLeavesEveryCallAnswered) {
    commit_project();
    fifo_ = project_ / ".git" / "shared.fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    std::ofstream(project_ / ".git" / "config", std::ios::app) << "[include]\n\tpath = shared.fifo\n";
    commands::filesystem::git::git_ops::ScopedGitRunTimeLimitForTests limit(3s);
    const std::string dir = project_.string();

    std::vector<std::pair<std::string, json>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back({"files.listWorkspaces", {{"projectDirectory", dir}}});
    calls.push_back({"files.getGitDiffDetail", {{"projectDirectory", dir}}});
    calls.push_back({"files.getGitFileDiffPatch", {{"projectDirectory", dir}, {"path", "tracked.txt"}}});
    calls.push_back({"files.listTree", {{"projectDirectory", dir}}});
    // The desktop's own snapshots of the project at the same time, as many
    // as the runtime has workers.
    std::vector<std::future<bool>> desktop;
    for (int i = 0; i < 3; ++i)
        desktop.push_back(std::async(std::launch::async, [dir] {
            return platform::async::block_on(platform::async::Runtime::global(),
                                             commands::filesystem::git::git_ops::status::get_git_status_snapshot(dir, 0),
                                             tovalo::testing::kHangGuard)
                .has_value();
        }));
    std::this_thread::sleep_for(300ms);
    std::vector<std::future<json>> pending;
    for (const auto& [method, params] : calls)
        pending.push_back(std::async(std::launch::async, [this, method, params] { return ask(method, params); }));
    // Left before the calls are: a call a failed check leaves waiting is
    // released first.
    const auto release = std::shared_ptr<void>(nullptr, [this](void*) { release_fifo_readers(); });
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].first);
        ASSERT_EQ(pending[i].wait_for(tovalo::testing::kHangGuard), std::future_status::ready) << "no answer within the bound";
        (void)pending[i].get();
    }
    for (auto& snapshot : desktop) EXPECT_TRUE(snapshot.get()) << "a desktop snapshot did not end";
}

TEST_F(RemoteGitReads, EveryGitViewMakesItsCommandsOnTheBlockingPool) {
    // Making a view's command may run programs (Git's installation is asked
    // at first use): never on a runtime worker, whichever view a phone asks.
    commit_project();
    std::mutex mutex;
    std::vector<std::string> on_worker;
    std::size_t made = 0;
    std::string current;
    utils::seams::ScopedStepHookForTests hook([&](std::string_view step) {
        if (step != "git view: command made") return;
        std::lock_guard lock(mutex);
        ++made;
        if (!platform::async::current_blocking_stop()) on_worker.push_back(current);
    });
    const std::string dir = project_.string();
    for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
             {"files.getGitDiffDetail", {{"projectDirectory", dir}}},
             {"files.getGitFileDiffPatch", {{"projectDirectory", dir}, {"path", "tracked.txt"}}},
             {"files.getGitFileDiffPatch", {{"projectDirectory", dir}, {"path", "."}}},
             {"files.listTree", {{"projectDirectory", dir}}},
             {"files.listDirectoryTree", {{"projectDirectory", dir}, {"path", "."}, {"includeLineCounts", true}}},
             {"files.listWorkspaces", {{"projectDirectory", dir}}}}) {
        {
            std::lock_guard lock(mutex);
            current = method;
        }
        const json answer = ask(method, params);
        EXPECT_FALSE(answer.contains("code")) << method << " " << answer.dump();
    }
    std::lock_guard lock(mutex);
    EXPECT_GT(made, 0u);
    EXPECT_TRUE(on_worker.empty()) << on_worker.size() << " of " << made << ", the first in " << on_worker.front();
}

// What a phone gets from a process where Landlock is absent: empty when all
// is as it should be, else what is not.
std::string without_landlock(const std::function<json(std::string, json)>& ask, const std::string& dir) {
    std::string problems;
    const auto names_the_kernel = [](const json& answer) {
        return answer.contains("code") && answer.at("code") == -32603 &&
               answer.at("message").get<std::string>().find(utils::git::kNoLandlock) != std::string::npos;
    };
    for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
             {"files.getGitDiffDetail", {{"projectDirectory", dir}}},
             {"files.getGitFileDiffPatch", {{"projectDirectory", dir}, {"path", "tracked.txt"}}},
             {"files.listWorkspaces", {{"projectDirectory", dir}}}}) {
        const json answer = ask(method, params);
        if (!names_the_kernel(answer)) problems += method + ": " + answer.dump() + "\n";
    }
    // The tree is walked as a folder's.
    const json tree = ask("files.listTree", {{"projectDirectory", dir}});
    if (!tree.dump().contains("tracked.txt") || tree.contains("code")) problems += "files.listTree: " + tree.dump() + "\n";
    return problems;
}

TEST_F(RemoteGitReads, WithoutLandlockTheAnswersNameTheKernel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    commit_project();
    const std::string dir = project_.string();
    EXPECT_EXIT(
        {
            std::string problems = tovalo::testing::make_landlock_absent();
            if (problems.empty() && utils::git::view_confinement_offered()) problems = "the filter left Landlock in place";
            if (problems.empty())
                problems = without_landlock([this](std::string method, json params) { return ask(method, params); }, dir);
            std::fprintf(stderr, "%s", problems.c_str());
            std::fflush(nullptr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
