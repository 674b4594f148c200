// A phone's Git view whose call the relay drops ends its git with the call:
// a repository whose settings include a FIFO that nobody writes holds every
// git that reads them, and a dropped call must not leave its git running,
// nor a thread of the blocking pool busy, until the run's own limit.
#include "files_fixture.hpp"

#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"

#include <fstream>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

std::size_t busy_blocking_threads() {
    auto& pool = platform::async::Runtime::global().blocking_pool();
    const auto threads = pool.threads();
    const auto idle = pool.idle_threads();
    return threads > idle ? threads - idle : 0;
}

class RemoteGitDroppedCall : public FilesNamespaceTest {
protected:
    // The call as the relay makes it, dropped when `bound` passes first;
    // true when it was dropped.
    bool dropped_call(std::string method, json params, platform::async::Duration bound, int id) {
        RpcRequest request{std::move(method), "drop-" + std::to_string(id), std::nullopt, std::move(params)};
        auto done = platform::async::block_on(
            platform::async::Runtime::global(),
            platform::async::timeout(bound, desktop_command_handler::dispatch_remote_command(std::move(request), app_, user_)),
            120s);
        return done && !*done;
    }
};

TEST_F(RemoteGitDroppedCall, EveryGitViewsRunEndsWhenTheRelayDropsItsCall) {
    write_file(project_ / "tracked.txt", "one\n");
    init_repository(project_);
    commit_all(project_);
    write_file(project_ / "tracked.txt", "one\ntwo\n");
    tovalo::testing::UnwrittenFifo fifo(project_ / ".git" / "held.config");
    ASSERT_TRUE(fifo.made());
    {
        std::ofstream config(project_ / ".git" / "config", std::ios::app);
        config << "[include]\n\tpath = held.config\n";
    }
    const std::string dir = project_.string();
    const std::vector<std::pair<std::string, json>> views{
        {"files.getGitDiffDetail", {{"projectDirectory", dir}}},
        {"files.getGitFileDiffPatch", {{"projectDirectory", dir}, {"path", "tracked.txt"}}},
        {"files.listTree", {{"projectDirectory", dir}}},
        {"files.listWorkspaces", {{"projectDirectory", dir}}},
    };
    const auto busy_before = busy_blocking_threads();

    // The relay's eight requests in flight at once.
    constexpr int kInFlight = 8;
    constexpr auto kDrop = 6s;
    std::atomic<int> dropped{0};
    std::vector<std::thread> calls;
    for (int i = 0; i < kInFlight; ++i)
        calls.emplace_back([&, i] {
            const auto& [method, params] = views[static_cast<std::size_t>(i) % views.size()];
            if (dropped_call(method, params, kDrop, i)) ++dropped;
        });
    // One view's git waits in the FIFO before the drop; every other call
    // waits its turn in the repository's lane, without a git.
    const bool all_held = tovalo::testing::eventually([&] { return tovalo::testing::descendants_named("git") == 1; }, 5s);
    const auto held = tovalo::testing::descendants_named("git");
    for (auto& call : calls) call.join();
    EXPECT_TRUE(all_held) << held << " git processes held";
    EXPECT_EQ(dropped.load(), kInFlight);

    // Seconds after the drops, not at the runs' own limit of minutes.
    EXPECT_TRUE(tovalo::testing::eventually([] { return tovalo::testing::descendants_named("git") == 0; }, 10s))
        << tovalo::testing::descendants_named("git") << " git processes left";
    EXPECT_TRUE(tovalo::testing::eventually([&] { return busy_blocking_threads() <= busy_before; }, 10s))
        << busy_blocking_threads() << " blocking threads busy, " << busy_before << " before the calls";
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
