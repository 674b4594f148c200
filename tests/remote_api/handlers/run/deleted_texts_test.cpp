// The committed text of a deleted file on a phone's timeline loads: read
// under the admission of the phone's own Git views (the repository pinned
// inside the project, the places a phone may not read left out), so that a
// deletion of a path a phone may not read shows as deleted, without its text.
#include "run_fixture.hpp"

#include "commands/filesystem/git/git_ops/run.hpp"
#include "commands/filesystem/git/git_repo.hpp"
#include "platform/async/task_handle.hpp"
#include "remote_api/desktop_command_handler/desktop_command_handler.hpp"
#include "support/async_runtime.hpp"
#include "support/child_processes.hpp"
#include "support/deletion_loaders.hpp"
#include "support/scoped_env.hpp"
#include "utils/git/view_jobs.hpp"
#include "utils/git/view_run.hpp"

#include <atomic>
#include <fstream>
#include <thread>

namespace tovalo::remote_api::handlers::run::testing {
namespace {

namespace fs = std::filesystem;
using tovalo::testing::run_git;
using tovalo::testing::write_file;

constexpr std::string_view kToken = "gho_0123456789abcdefSECRET";

class PhoneDeletedTexts : public RunNamespaceTest {
protected:
    void SetUp() override {
        RunNamespaceTest::SetUp();
        if (HasFatalFailure()) return;
        root_ = fs::canonical(dir_.path());
        home_ = root_ / "home";
        fs::create_directories(home_);
        fs::create_directories(root_ / "sys");
        env_ = tovalo::testing::isolated_git_environment(home_, root_ / "sys");
        env_.emplace_back(std::make_unique<tovalo::testing::ScopedEnv>("CLAUDE_CONFIG_DIR", (home_ / "claude").c_str()));
        env_.emplace_back(std::make_unique<tovalo::testing::ScopedEnv>("XDG_RUNTIME_DIR", (root_ / "run").c_str()));
        tovalo::testing::serve_as_agents(*app_, loaders_);
    }

    // A repository at `place` with `files` committed, then deleted from the work tree.
    static void commit_then_delete(const fs::path& place, const std::vector<std::pair<std::string, std::string>>& files) {
        run_git(place, {"init", "-q", "-b", "main"});
        for (const auto& [path, content] : files) write_file(place / path, content);
        run_git(place, {"add", "-A"});
        run_git(place, {"commit", "-q", "-m", "files"});
        for (const auto& [path, content] : files) fs::remove(place / path);
    }
    // A session of `project` whose agent deleted `paths`.
    std::string session_deleting(const fs::path& project, std::vector<std::string> paths) {
        const std::string id = "deleting-" + std::to_string(++sessions_);
        add_session(id, project);
        loaders_->script(id, project.string(), std::move(paths));
        return id;
    }

    fs::path root_;
    fs::path home_;
    std::vector<std::unique_ptr<tovalo::testing::ScopedEnv>> env_;
    std::shared_ptr<tovalo::testing::DeletionLoaders> loaders_ = std::make_shared<tovalo::testing::DeletionLoaders>();
    int sessions_ = 0;
};

// The rows of each of a phone's timeline loads of the session.
std::vector<std::pair<std::string, json>> rows_of_every_load(const std::string& session, const fs::path& project,
                                                             const std::function<json(std::string, json)>& ask) {
    const json window{{"appSessionId", session}, {"projectDirectory", project.string()}, {"pageSize", 5}};
    json thread = window;
    thread["threadId"] = "t-1";
    json page = window;
    page["beforeCursor"] = "c";
    page["expectedBoundaryToken"] = "t";
    json thread_page = page;
    thread_page["threadId"] = "t-1";
    const json reconcile{{"projectDirectory", project.string()}, {"pageSize", 5},
                         {"sessions", json::array({{{"appSessionId", session}}})}};
    std::vector<std::pair<std::string, json>> rows;
    rows.emplace_back("run.chatLoad", ask("run.chatLoad", window)["timeline"]);
    rows.emplace_back("run.chatLoadThread", ask("run.chatLoadThread", thread)["timeline"]);
    rows.emplace_back("run.chatLoadPageBefore", ask("run.chatLoadPageBefore", page)["prependBlocks"]);
    rows.emplace_back("run.chatLoadThreadPageBefore", ask("run.chatLoadThreadPageBefore", thread_page)["prependBlocks"]);
    const auto reconciled = ask("run.chatReconcileSessions", reconcile);
    rows.emplace_back("run.chatReconcileSessions",
                      reconciled.contains("sessions") ? reconciled["sessions"][0]["orderedBlocks"] : reconciled);
    // The scripted agent previews the session's own conversation by its id.
    const json preview{{"agent", "codex"}, {"projectDirectory", project.string()}, {"conversationId", session},
                       {"pageSize", 5}};
    rows.emplace_back("run.chatPreviewExistingSession", ask("run.chatPreviewExistingSession", preview)["timeline"]);
    return rows;
}

TEST_F(PhoneDeletedTexts, ADeletedFileInAnExcludedPlaceOfADotfilesRepositoryShowsNoText) {
    // ~/.config tracked as a repository, gh's token file in it.
    const fs::path config = home_ / ".config";
    fs::create_directories(config);
    commit_then_delete(config, {{"gh/hosts.yml", "github.com:\n    oauth_token: " + std::string(kToken) + "\n"},
                                {"notes.txt", "my notes\n"}});
    const auto session = session_deleting(config, {"gh/hosts.yml", "notes.txt"});
    const auto ask_phone = [this](std::string method, json params) { return ask(std::move(method), std::move(params)); };
    tovalo::testing::ViewCommandPlaces places;
    for (const auto& [method, rows] : rows_of_every_load(session, config, ask_phone)) {
        const auto diffs = tovalo::testing::patch_diffs(rows);
        ASSERT_EQ(diffs.size(), 2u) << method << " " << rows.dump();
        // A repository that holds a place a phone may not see has no Git
        // view of a phone's: both show as deleted, without their text.
        EXPECT_EQ(diffs.at("gh/hosts.yml"), "") << method;
        EXPECT_EQ(diffs.at("notes.txt"), "") << method;
        EXPECT_EQ(rows.dump().find(kToken), std::string::npos) << method;
    }
    // The same deletion in a project that holds no such place shows its text.
    commit_then_delete(project_, {{"notes.txt", "my notes\n"}});
    const auto plain = session_deleting(project_, {"notes.txt"});
    for (const auto& [method, rows] : rows_of_every_load(plain, project_, ask_phone)) {
        const auto diffs = tovalo::testing::patch_diffs(rows);
        ASSERT_EQ(diffs.size(), 1u) << method << " " << rows.dump();
        EXPECT_TRUE(diffs.at("notes.txt").ends_with("\n-my notes")) << method << " " << diffs.at("notes.txt");
    }
    // Git ran for them (its check of the repository and the reads), never
    // from a runtime worker.
    EXPECT_GT(places.made(), 0u);
    EXPECT_EQ(places.off_pool(), 0u);
}

TEST_F(PhoneDeletedTexts, AWorkspaceWhoseGitLeadsToAnotherRepositoryShowsNoText) {
    const fs::path other = root_ / "other-repository";
    fs::create_directories(other);
    commit_then_delete(other, {{"secret.txt", std::string(kToken) + "\n"}});
    struct Shape {
        std::string name;
        std::function<void(const fs::path& workspace)> plant;
    };
    const std::vector<Shape> shapes{
        {"a gitfile", [&](const fs::path& workspace) { write_file(workspace / ".git", "gitdir: " + (other / ".git").string() + "\n"); }},
        {"a link", [&](const fs::path& workspace) { fs::create_symlink(other / ".git", workspace / ".git"); }},
    };
    const auto ask_phone = [this](std::string method, json params) { return ask(std::move(method), std::move(params)); };
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const fs::path workspace = root_ / ("workspace-" + std::to_string(i));
        fs::create_directories(workspace);
        shapes[i].plant(workspace);
        // Plain git in the workspace does find the other repository's file.
        ASSERT_NE(run_git(workspace, {"show", "HEAD:secret.txt"}).find(kToken), std::string::npos) << shapes[i].name;
        const auto session = session_deleting(workspace, {"secret.txt"});
        for (const auto& [method, rows] : rows_of_every_load(session, workspace, ask_phone)) {
            const auto diffs = tovalo::testing::patch_diffs(rows);
            ASSERT_EQ(diffs.size(), 1u) << shapes[i].name << " " << method << " " << rows.dump();
            EXPECT_EQ(diffs.at("secret.txt"), "") << shapes[i].name << " " << method;
            EXPECT_EQ(rows.dump().find(kToken), std::string::npos) << shapes[i].name << " " << method;
        }
    }
}

TEST_F(PhoneDeletedTexts, ADroppedLoadEndsItsGit) {
    // A repository whose settings include a FIFO that nobody writes: every
    // git reading them waits there.
    commit_then_delete(project_, {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    tovalo::testing::UnwrittenFifo fifo(project_ / ".git" / "held.config");
    ASSERT_TRUE(fifo.made());
    std::ofstream(project_ / ".git" / "config", std::ios::app) << "[include]\n\tpath = held.config\n";
    const auto session = session_deleting(project_, {"a.txt", "b.txt"});
    const json params{{"appSessionId", session}, {"projectDirectory", dir()}, {"pageSize", 5}};

    // The relay's two loads at once, each dropped while the first one's git waits.
    std::vector<std::thread> loads;
    std::atomic<int> dropped{0};
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i)
        loads.emplace_back([&, i] {
            RpcRequest request{"run.chatLoad", "drop-" + std::to_string(i), std::nullopt, params};
            auto done = platform::async::block_on(
                platform::async::Runtime::global(),
                platform::async::timeout(1500ms, desktop_command_handler::dispatch_remote_command(std::move(request),
                                                                                                  app_, user_)),
                60s);
            if (done && !*done) ++dropped;
        });
    // The first load's git waits in the FIFO; the second load waits its turn
    // in the workspace's lane, without one.
    const bool held = tovalo::testing::eventually([] { return tovalo::testing::descendants_named("git") >= 1; }, 5s);
    for (auto& load : loads) load.join();
    const auto dropped_after = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(held);
    EXPECT_EQ(dropped.load(), 2);
    // The drops are not kept waiting by the loads' git, and it ends within a
    // moment of them, not at the end of the loads' own bound.
    EXPECT_LT(dropped_after, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(dropped_after).count() << " ms";
    EXPECT_TRUE(tovalo::testing::eventually([] { return tovalo::testing::descendants_named("git") == 0; }, 3s))
        << tovalo::testing::descendants_named("git") << " git processes left";
}

// Phone calls under way on the runtime until the test drops them, as the
// relay drops a call it gave up on; dropped at the latest when the test ends,
// however it ends, since each call uses the test's user.
class DroppableCalls {
public:
    ~DroppableCalls() { (void)drop(); }
    void start(RpcRequest request, std::shared_ptr<platform::shell::AppHandle> app, const UserContext& user) {
        calls_.push_back(platform::async::spawn_with_handle(
            platform::async::Runtime::global(),
            desktop_command_handler::dispatch_remote_command(std::move(request), std::move(app), user)));
    }
    // Drops every call and waits for each to end; how many ended dropped,
    // without an answer.
    std::size_t drop() {
        for (const auto& call : calls_) call.abort();
        std::size_t dropped = 0;
        for (const auto& call : calls_) {
            const auto ended = platform::async::block_on(platform::async::Runtime::global(), call.join(), 60s);
            if (ended && !*ended && ended->error() == "the task was aborted") ++dropped;
        }
        calls_.clear();
        return dropped;
    }

private:
    std::vector<platform::async::TaskHandle<RpcResponse>> calls_;
};

// However many loads of a workspace whose git stalls are made at once, their
// reads of its deleted files take their turns in the workspace's lane: one
// job runs, its git awaited on the runtime with no thread waiting for it, the
// rest wait as coroutines, and all of them go with their calls.
TEST_F(PhoneDeletedTexts, LoadsOfAStalledWorkspaceHoldOneGitBetweenThem) {
    commit_then_delete(project_, {{"a.txt", "a\n"}});
    tovalo::testing::UnwrittenFifo fifo(project_ / ".git" / "held.config");
    ASSERT_TRUE(fifo.made());
    std::ofstream(project_ / ".git" / "config", std::ios::app) << "[include]\n\tpath = held.config\n";
    const auto session = session_deleting(project_, {"a.txt"});
    const json params{{"appSessionId", session}, {"projectDirectory", dir()}, {"pageSize", 5}};
    // The loads' own bound for their texts out of the way: they end when the
    // test drops them.
    commands::filesystem::git::git_ops::ScopedGitRunTimeLimitForTests limit(
        commands::filesystem::git::git_ops::kGitRunTimeLimit);
    const utils::git::ViewRunCountForTests runs;
    const tovalo::testing::BlockingRunsOf waited({fs::canonical(project_)});
    const auto callers_before = utils::git::view_job_callers_for_tests();

    constexpr std::size_t kLoads = 8;
    DroppableCalls loads;
    for (std::size_t i = 0; i < kLoads; ++i)
        loads.start(RpcRequest{"run.chatLoad", "many-" + std::to_string(i), std::nullopt, params}, app_, user_);
    // Every load is in the lane, and the running job's git waits in the FIFO.
    EXPECT_TRUE(tovalo::testing::eventually(
        [&] { return utils::git::view_job_callers_for_tests() == callers_before + kLoads && runs.now().under_way == 1; },
        20s))
        << utils::git::view_job_callers_for_tests() - callers_before << " loads in the lane, " << runs.now().under_way
        << " git runs under way";
    EXPECT_EQ(utils::git::running_view_jobs_for_tests(), 1u);
    EXPECT_EQ(utils::git::waiting_view_jobs_for_tests(), kLoads - 1);

    EXPECT_EQ(loads.drop(), kLoads) << "loads dropped without an answer";
    EXPECT_TRUE(tovalo::testing::eventually(
        [&] { return runs.now().under_way == 0 && utils::git::view_job_callers_for_tests() == callers_before; }, 10s))
        << runs.now().under_way << " git runs under way, " << utils::git::view_job_callers_for_tests() - callers_before
        << " loads in the lane";
    EXPECT_EQ(runs.now().most_at_once, 1u) << "git runs under way at once";
    EXPECT_EQ(waited.count(), 0u) << "threads that waited for a git of the workspace";
}

} // namespace
} // namespace tovalo::remote_api::handlers::run::testing
