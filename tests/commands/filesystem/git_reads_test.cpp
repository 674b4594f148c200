// The page's Git and file commands where a repository's settings would hold
// a reader for good (an include naming a FIFO no one writes), and on a
// kernel without Landlock: through the program's dispatcher.
#include "commands/filesystem/git/git_ops/run.hpp"
#include "commands/filesystem/git_commands/git_commands.hpp"
#include "commands/filesystem/page_calls.hpp"
#include "support/hang_guard.hpp"
#include "support/no_landlock.hpp"
#include "utils/git/confinement.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

namespace tovalo::commands::filesystem {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::shell::IpcAnswer;

class GitReadsTest : public tovalo::testing::GitRepoPageTest {
protected:
    void SetUp() override {
        GitRepoPageTest::SetUp();
        git_commands::reset_diff_detail_cache_for_tests();
    }
    void TearDown() override {
        release_fifo_readers();
        git_commands::reset_diff_detail_cache_for_tests();
    }

    // A FIFO at `fifo` that the repository's own settings include.
    void plant_fifo_include(const fs::path& fifo) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        fifos_.push_back(fifo);
        std::ifstream in(repo_ / ".git" / "config");
        settings_ = std::string(std::istreambuf_iterator<char>(in), {});
        std::ofstream(repo_ / ".git" / "config", std::ios::app) << "[include]\n\tpath = " << fifo.string() << "\n";
    }
    // The settings as they were before the include, written back without
    // git, which would read the FIFO.
    void remove_fifo_include() {
        release_fifo_readers();
        for (const auto& fifo : fifos_) fs::remove(fifo);
        fifos_.clear();
        std::ofstream(repo_ / ".git" / "config", std::ios::trunc) << settings_;
    }

    // Opens each FIFO for writing while a reader waits on it, so that a read
    // still held there (the program's own, where it opens one itself) ends
    // before the test's folder goes.
    void release_fifo_readers() {
        for (const auto& fifo : fifos_) {
            for (int idle = 0; idle < 20; std::this_thread::sleep_for(10ms)) {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) {
                    ++idle;
                    continue;
                }
                idle = 0;
                ::close(fd);
            }
        }
    }

    std::future<std::optional<IpcAnswer>> call_later(std::string command, json args) {
        return std::async(std::launch::async, [this, command = std::move(command), args = std::move(args)] {
            return shell_->call("main", command, platform::shell::IpcBody{platform::shell::IpcJsonBody{args.dump()}});
        });
    }

    std::vector<fs::path> fifos_;
    std::string settings_;
};

// Every view of the repository, more of them than the runtime has workers.
std::vector<std::pair<std::string, json>> repository_calls(const std::string& dir) {
    std::vector<std::pair<std::string, json>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back({"get_git_status_snapshot_command", {{"projectDirectory", dir}}});
    calls.push_back({"get_git_diff_detail_command", {{"projectDirectory", dir}}});
    calls.push_back({"list_project_directory_tree_command", {{"projectDirectory", dir}, {"directoryPath", ""}}});
    calls.push_back({"list_project_file_path_candidates_command", {{"projectDirectory", dir}}});
    calls.push_back({"list_git_worktrees_command", {{"projectDirectory", dir}}});
    return calls;
}

// The repository's settings are read by git alone, confined and within its
// time limit: a FIFO they include holds no thread of the program's, and
// every call answers, those of other folders at once.
TEST_F(GitReadsTest, AnIncludedFifoLeavesEveryCallAnswered) {
    write("a.txt", "one\n");
    commit_all();
    write("a.txt", "two\n");
    tovalo::testing::write_file(root_ / "plain" / "x.txt", "x\n");
    fs::create_directories(root_ / "elsewhere");
    git::git_ops::ScopedGitRunTimeLimitForTests limit(3s);
    const std::string dir = repo_.string();
    struct Case {
        std::string name;
        fs::path fifo;
    };
    // In the Git folder, git's confined read waits for it until the limit;
    // outside the repository the kernel refuses git the open.
    for (const Case& c : {Case{"in the Git folder", repo_ / ".git" / "shared.fifo"},
                          Case{"outside the repository", root_ / "elsewhere" / "shared.fifo"}}) {
        SCOPED_TRACE(c.name);
        plant_fifo_include(c.fifo);
        std::vector<std::future<std::optional<IpcAnswer>>> pending;
        for (auto& [command, args] : repository_calls(dir)) pending.push_back(call_later(command, args));
        // Left before the calls are: a call a failed check leaves waiting is
        // released first.
        const auto release = std::shared_ptr<void>(nullptr, [this](void*) { release_fifo_readers(); });
        std::this_thread::sleep_for(300ms);
        const auto plain = shell_->call("main", "get_git_status_snapshot_command",
                                        platform::shell::IpcJsonBody{json{{"projectDirectory", (root_ / "plain").string()}}.dump()},
                                        {}, 2500ms);
        ASSERT_TRUE(plain) << "a folder without a repository waited for the others";
        ASSERT_TRUE(plain->ok) << plain->json;
        EXPECT_EQ(json::parse(plain->json).at("isGitRepo"), false);
        std::size_t i = 0;
        for (auto& [command, args] : repository_calls(dir)) {
            SCOPED_TRACE(command);
            auto& answer = pending[i++];
            ASSERT_EQ(answer.wait_for(tovalo::testing::kHangGuard), std::future_status::ready) << "no answer within the bound";
            const auto got = answer.get();
            ASSERT_TRUE(got) << "no answer within the bound";
            if (command == "get_git_status_snapshot_command" && c.fifo.parent_path() == repo_ / ".git") {
                EXPECT_FALSE(got->ok);
                EXPECT_NE(got->json.find("timed out after 3 seconds"), std::string::npos) << got->json;
            }
        }
        remove_fifo_include();
        git_commands::reset_diff_detail_cache_for_tests();
    }
}

// What the page gets on `dir` from a process where Landlock is absent:
// empty when all is as it should be, else what is not. A folder of the same
// files and no repository (`copy`) is listed the same way.
std::string without_landlock(const std::function<IpcAnswer(std::string, json)>& call, const std::string& dir,
                             const std::string& copy) {
    std::string problems;
    const auto note = [&](std::string what, const IpcAnswer& answer) {
        problems += what + ": " + (answer.ok ? "ok " : "failed ") + answer.json + "\n";
    };
    const auto ids = [](const IpcAnswer& answer) {
        std::vector<std::string> out;
        if (!answer.ok) return out;
        for (const auto& row : json::parse(answer.json)) out.push_back(row.at("id").get<std::string>());
        return out;
    };
    for (const std::string folder : {"", "src"}) {
        const auto tree = call("list_project_directory_tree_command", {{"projectDirectory", dir}, {"directoryPath", folder}});
        const auto walked = call("list_project_directory_tree_command", {{"projectDirectory", copy}, {"directoryPath", folder}});
        if (!tree.ok || !walked.ok || ids(tree) != ids(walked) || ids(tree).empty()) note("tree of '" + folder + "'", tree);
    }
    const auto candidates = call("list_project_file_path_candidates_command", {{"projectDirectory", dir}});
    const auto walked = call("list_project_file_path_candidates_command", {{"projectDirectory", copy}});
    if (!candidates.ok || candidates.json != walked.json || candidates.json == "[]") note("candidates", candidates);
    // A folder in no repository is still told as one, for a session's workspace check.
    const auto plain_workspaces = call("list_git_worktrees_command", {{"projectDirectory", copy}});
    if (!plain_workspaces.ok || json::parse(plain_workspaces.json).at(0).at("isGitRepo") != false)
        note("worktrees of a folder in no repository", plain_workspaces);
    for (const std::string command : {"get_git_status_snapshot_command", "get_git_diff_detail_command",
                                      "list_git_worktrees_command"}) {
        const auto answer = call(command, {{"projectDirectory", dir}});
        if (answer.ok || answer.json.find(utils::git::kNoLandlock) == std::string::npos) note(command, answer);
    }
    return problems;
}

TEST_F(GitReadsTest, WithoutLandlockTheListingsWalkAndTheViewsNameTheKernel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write("README.md", "r\n");
    write("src/main.rs", "fn main() {}\n");
    write("src/new.rs", "// new\n");
    git({"add", "README.md", "src/main.rs"});
    commit_all();
    tovalo::testing::write_file(root_ / "copy" / "README.md", "r\n");
    tovalo::testing::write_file(root_ / "copy" / "src" / "main.rs", "fn main() {}\n");
    tovalo::testing::write_file(root_ / "copy" / "src" / "new.rs", "// new\n");
    const std::string dir = repo_.string();
    const std::string copy = (root_ / "copy").string();
    EXPECT_EXIT(
        {
            std::string problems = tovalo::testing::make_landlock_absent();
            if (problems.empty() && utils::git::view_confinement_offered()) problems = "the filter left Landlock in place";
            if (problems.empty())
                problems = without_landlock(
                    [this](std::string command, json args) {
                        return call(std::move(command), args);
                    },
                    dir, copy);
            std::fprintf(stderr, "%s", problems.c_str());
            std::fflush(nullptr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace tovalo::commands::filesystem
