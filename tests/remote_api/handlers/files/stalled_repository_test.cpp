// One repository whose git stalls (its settings include a FIFO nobody
// writes) must not take the blocking pool from every other project: its
// desktop snapshots, which no caller ever ends, and its phone views hold a
// bounded number of threads however often they are asked for, and another
// project's Git views, the desktop's and a phone's, answer meanwhile.
#include "files_fixture.hpp"

#include "app/program.hpp"
#include "ipc/dispatcher.hpp"
#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"
#include "support/fake_shell.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

std::size_t busy_pool_threads() {
    auto& pool = platform::async::Runtime::global().blocking_pool();
    const auto threads = pool.threads();
    const auto idle = pool.idle_threads();
    return threads > idle ? threads - idle : 0;
}


class RemoteGitStalledRepository : public FilesNamespaceTest {
protected:
    void SetUp() override {
        FilesNamespaceTest::SetUp();
        if (HasFatalFailure()) return;
        shell_ = tovalo::testing::FakeShell::create(root_ / "desktop");
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
    }

    // The page's call; none when no answer came within `wait`.
    std::optional<platform::shell::IpcAnswer> desktop(std::string command, const json& args,
                                                      std::chrono::milliseconds wait) {
        return shell_->call("main", std::move(command), platform::shell::IpcJsonBody{args.dump()}, {}, wait);
    }

    // A phone's call as the relay makes it, given up after `bound`; none then.
    std::optional<RpcResponse> phone(std::string method, json params, platform::async::Duration bound) {
        RpcRequest request{std::move(method), "p-" + std::to_string(++phone_calls_), std::nullopt, std::move(params)};
        auto done = platform::async::block_on(
            platform::async::Runtime::global(),
            platform::async::timeout(bound, desktop_command_handler::dispatch_remote_command(std::move(request), app_, user_)),
            120s);
        if (!done || !*done) return std::nullopt;
        return std::move(**done);
    }

    void changed_repository(const fs::path& at) {
        write_file(at / "tracked.txt", "one\n");
        init_repository(at);
        commit_all(at);
        write_file(at / "tracked.txt", "one\ntwo\n");
    }

    std::shared_ptr<tovalo::testing::FakeShell> shell_;
    std::atomic<int> phone_calls_{0};
};

TEST_F(RemoteGitStalledRepository, ItsSnapshotsHoldABoundedPartOfThePoolAndOtherProjectsAnswer) {
    changed_repository(project_);
    const fs::path other = home_ / "work" / "other";
    fs::create_directories(other);
    changed_repository(other);
    know(other);
    const auto busy_before = busy_pool_threads();
    tovalo::testing::HeldGitSettings held(project_);
    ASSERT_TRUE(held.made());
    const json stalled = {{"projectDirectory", project_.string()}};

    // A burst of desktop snapshots, details and worktree listings, none of
    // which any caller ends, and phone details the relay keeps for their
    // whole wait.
    std::vector<std::thread> calls;
    for (int i = 0; i < 40; ++i)
        calls.emplace_back([&, i] {
            const char* command = i % 4 == 0   ? "get_git_diff_detail_command"
                                  : i % 4 == 1 ? "list_git_worktrees_command"
                                               : "get_git_status_snapshot_command";
            desktop(command, stalled, 200ms);
        });
    for (int i = 0; i < 6; ++i)
        calls.emplace_back([&] { (void)phone("files.getGitDiffDetail", stalled, 60s); });
    // And one snapshot a quarter second for as long as the other project is asked.
    std::atomic<bool> asking{true};
    std::thread steady([&] {
        while (asking.load()) {
            desktop("get_git_status_snapshot_command", stalled, 250ms);
        }
    });
    EXPECT_TRUE(tovalo::testing::eventually([] { return tovalo::testing::descendants_named("git") >= 5; }, 10s))
        << tovalo::testing::descendants_named("git") << " git processes held";
    // Once the burst's short work (the phone calls' checks) is done, for two
    // seconds of steady snapshots, until the other project is asked, whose
    // own work takes threads too.
    std::this_thread::sleep_for(500ms);
    std::size_t most_busy = 0;
    std::size_t most_gits = 0;
    for (const auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
        most_busy = std::max(most_busy, busy_pool_threads());
        most_gits = std::max(most_gits, tovalo::testing::descendants_named("git"));
        std::this_thread::sleep_for(5ms);
    }
    // The other project, while the stalled one is still asked for.
    const json other_args = {{"projectDirectory", other.string()}};
    const auto started = std::chrono::steady_clock::now();
    auto snapshot = desktop("get_git_status_snapshot_command", other_args, 20s);
    auto detail = desktop("get_git_diff_detail_command", other_args, 20s);
    auto phone_detail = phone("files.getGitDiffDetail", other_args, 20s);
    auto phone_workspaces = phone("files.listWorkspaces", other_args, 20s);
    auto phone_tree = phone("files.listTree", other_args, 20s);
    const auto took = std::chrono::steady_clock::now() - started;
    const auto busy_after = busy_pool_threads();
    asking = false;
    steady.join();
    // Released, every call of the stalled repository ends.
    held.release();
    for (auto& call : calls) call.join();

    // The stalled repository's lanes: a snapshot's (or a detail's) three
    // runs, the worktree listing's first and the phone detail's admission.
    EXPECT_LE(most_busy, busy_before + 5) << "busy blocking threads at most, " << busy_before << " before";
    EXPECT_LE(busy_after, busy_before + 5) << "busy blocking threads after the other project's views";
    EXPECT_LE(most_gits, 5u) << "git processes at most";
    EXPECT_LT(took, 20s);
    const std::vector<std::pair<std::string, std::optional<platform::shell::IpcAnswer>*>> desktop_answers{
        {"desktop snapshot", &snapshot}, {"desktop detail", &detail}};
    for (const auto& [name, answer] : desktop_answers) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(*answer) << "no answer";
        EXPECT_TRUE((*answer)->ok) << (*answer)->json;
        EXPECT_NE((*answer)->json.find(R"(tracked.txt)"), std::string::npos) << (*answer)->json;
    }
    const std::vector<std::pair<std::string, std::optional<RpcResponse>*>> phone_answers{
        {"phone detail", &phone_detail}, {"phone listing", &phone_workspaces}, {"phone tree", &phone_tree}};
    for (const auto& [name, answer] : phone_answers) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(*answer) << "no answer";
        EXPECT_FALSE((*answer)->error) << (*answer)->error->message;
    }
    EXPECT_TRUE(tovalo::testing::eventually([] { return tovalo::testing::descendants_named("git") == 0; }, 30s))
        << tovalo::testing::descendants_named("git") << " git processes left";
    EXPECT_TRUE(tovalo::testing::eventually([&] { return busy_pool_threads() <= busy_before; }, 30s))
        << busy_pool_threads() << " blocking threads busy, " << busy_before << " before";
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
