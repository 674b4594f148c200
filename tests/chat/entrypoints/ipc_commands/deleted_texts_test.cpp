// The committed text of a deleted file on the desktop's own timeline loads,
// through the program's dispatcher: the rows are built by the loads as the
// agents' loaders build them, and the text comes from Git afterwards, on the
// blocking pool, within one bound for the whole load.
#include "app/program.hpp"
#include "commands/filesystem/git/git_repo.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/sql/sql.hpp"
#include "support/db_test.hpp"
#include "support/deletion_loaders.hpp"
#include "support/fake_shell.hpp"
#include "utils/git/run_limit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

namespace tovalo::chat::entrypoints::ipc_commands {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

class DesktopDeletedTexts : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        root_ = fs::canonical(dir_.path());
        project_ = root_ / "project";
        fs::create_directories(project_);
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "sys");
        env_ = tovalo::testing::isolated_git_environment(root_ / "home", root_ / "sys");
        shell = tovalo::testing::FakeShell::create(dir_.path());
        shell->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell->install_handlers(std::move(handlers));
        shell->manage<platform::sql::Pool>(pool_);
        shell->manage<db_utils::SettingsRepository>(std::make_shared<db_utils::SettingsRepository>(pool_));
        shell->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_));
        shell->manage<agents::dispatch::timeline::TimelineLoaders>(loaders);
        shell->manage<agents::dispatch::conversations::ExistingConversations>(loaders);
        exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
             "updated_at) VALUES ('s1', 'n', $1, $1, 'h', 500, 1000)",
             {project_.string()});
    }

    // The project's repository with `files` committed, then deleted.
    void commit_then_delete(const std::vector<std::pair<std::string, std::string>>& files) {
        tovalo::testing::run_git(project_, {"init", "-q", "-b", "main"});
        for (const auto& [path, content] : files) tovalo::testing::write_file(project_ / path, content);
        tovalo::testing::run_git(project_, {"add", "-A"});
        tovalo::testing::run_git(project_, {"commit", "-q", "-m", "files"});
        for (const auto& [path, content] : files) fs::remove(project_ / path);
    }

    std::pair<bool, Json> call(const std::string& command, const Json& args, std::chrono::milliseconds wait = 30s) {
        auto answer = shell->call("main", command, platform::shell::IpcJsonBody{args.dump()}, {}, wait);
        EXPECT_TRUE(answer) << command << " was not answered";
        if (!answer) return {false, Json()};
        return {answer->ok, Json::parse(answer->json)};
    }

    fs::path root_;
    fs::path project_;
    std::vector<std::unique_ptr<tovalo::testing::ScopedEnv>> env_;
    std::shared_ptr<tovalo::testing::FakeShell> shell;
    std::shared_ptr<tovalo::testing::DeletionLoaders> loaders = std::make_shared<tovalo::testing::DeletionLoaders>();
};

const Json kLoad{{"appSessionId", "s1"}, {"pageSize", 20}, {"resetWindow", true}};

TEST_F(DesktopDeletedTexts, EveryLoadShowsTheDeletedFilesText) {
    commit_then_delete({{"notes.txt", "first line\nsecond line\n"}, {"docs/old.md", "# Old\n"}});
    loaders->script("s1", project_.string(), {"notes.txt", "docs/old.md"});
    Json thread = kLoad;
    thread["threadId"] = "t-1";
    const Json page{{"appSessionId", "s1"}, {"pageSize", 20}, {"beforeCursor", "c"}, {"expectedBoundaryToken", "t"}};
    Json thread_page = page;
    thread_page["threadId"] = "t-1";
    const std::vector<std::tuple<std::string, Json, std::string>> loads{
        {"chat_load_command", kLoad, "timeline"},
        {"chat_load_thread_command", thread, "timeline"},
        {"chat_load_page_before_command", page, "prependBlocks"},
        {"chat_load_thread_page_before_command", thread_page, "prependBlocks"},
        // The scripted agent previews the session's own conversation by its id.
        {"chat_preview_existing_session_command",
         Json{{"agent", "codex"}, {"projectDirectory", project_.string()}, {"conversationId", "s1"}, {"pageSize", 20}},
         "timeline"},
    };
    tovalo::testing::ViewCommandPlaces places;
    for (const auto& [command, args, rows] : loads) {
        const auto [ok, answer] = call(command, args);
        ASSERT_TRUE(ok) << command << " " << answer.dump();
        const auto diffs = tovalo::testing::patch_diffs(answer[rows]);
        ASSERT_EQ(diffs.size(), 2u) << command << " " << answer.dump();
        EXPECT_EQ(diffs.at("notes.txt"), "diff --git a/notes.txt b/notes.txt\ndeleted file mode 100644\n"
                                         "--- a/notes.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-first line\n-second line")
            << command;
        EXPECT_TRUE(diffs.at("docs/old.md").ends_with("\n-# Old")) << command << " " << diffs.at("docs/old.md");
        for (const auto& row : answer[rows]) {
            if (row["activity"]["action"]["fileChange"]["path"] == "notes.txt")
                EXPECT_EQ(row["activity"]["action"]["deletions"], 2) << command;
        }
    }
    // Git ran for them, never from a runtime worker.
    EXPECT_GT(places.made(), 0u);
    EXPECT_EQ(places.off_pool(), 0u);
}

// Git reads its batch input a line at a time and drops the carriage return
// that ends a line: a deleted path that holds a line end shows as deleted,
// without text, never with the text of the file the shortened name names.
// (A path's row drops the location an agent wrote after it, "#L1" or ":3",
// and keeps what stood before it.)
TEST_F(DesktopDeletedTexts, APathHoldingALineEndShowsNoOtherFilesText) {
    const std::vector<std::pair<std::string, std::string>> line_ends{
        {"docs/c\r#L1", "docs/c\r"}, {"docs/c.txt\r:3", "docs/c.txt\r"}, {"docs/c\r.txt", "docs/c\r.txt"},
        {"docs/c\n.txt", "docs/c\n.txt"}};
    std::vector<std::pair<std::string, std::string>> files{
        {"docs/c", "text of docs/c\n"}, {"docs/c.txt", "text of docs/c.txt\n"}, {"notes.txt", "notes\n"}};
    std::vector<std::string> deleted{"notes.txt"};
    for (const auto& [reported, path] : line_ends) {
        files.emplace_back(path, "its own text\n");
        deleted.push_back(reported);
    }
    commit_then_delete(files);
    loaders->script("s1", project_.string(), deleted);
    const auto [ok, answer] = call("chat_load_command", kLoad);
    ASSERT_TRUE(ok) << answer.dump();
    const auto diffs = tovalo::testing::patch_diffs(answer["timeline"]);
    // Git ran for the load.
    ASSERT_TRUE(diffs.contains("notes.txt")) << answer.dump();
    EXPECT_TRUE(diffs.at("notes.txt").ends_with("\n-notes")) << diffs.at("notes.txt");
    for (const auto& [reported, path] : line_ends) {
        ASSERT_TRUE(diffs.contains(path)) << Json(path).dump() << " " << answer.dump();
        EXPECT_EQ(diffs.at(path), "") << Json(path).dump();
    }
}

TEST_F(DesktopDeletedTexts, LoadsInARepositoryThatStallsGitLeaveTheWorkersFree) {
    commit_then_delete({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    // Git opens every file the settings include: a FIFO without a writer
    // holds it at the open for as long as it is let.
    const fs::path fifo = project_ / ".git" / "stall";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        std::ofstream config(project_ / ".git" / "config", std::ios::app);
        config << "[include]\n\tpath = " << fifo.string() << "\n";
    }
    loaders->script("s1", project_.string(), {"a.txt", "b.txt"});
    // The whole pass of one load is bounded by this, in place of its usual ten seconds.
    struct Bound {
        platform::process::Duration previous = utils::git::exchange_view_run_limit_for_tests(2s);
        ~Bound() { utils::git::exchange_view_run_limit_for_tests(previous); }
    } bound;

    // More loads at once than the runtime has workers.
    const unsigned loads = platform::async::Runtime::kDefaultWorkerThreads + 1;
    std::vector<std::future<std::pair<bool, Json>>> answers;
    const auto started = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < loads; ++i)
        answers.push_back(std::async(std::launch::async, [this] { return call("chat_load_command", kLoad); }));
    std::this_thread::sleep_for(300ms);
    // An unrelated task on the same runtime is not kept waiting by them.
    const auto asked = std::chrono::steady_clock::now();
    auto unrelated = platform::async::block_on(platform::async::Runtime::global(),
                                               []() -> platform::async::Task<int> { co_return 1; }(), tovalo::testing::kHangGuard);
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(unrelated.has_value());
    EXPECT_LT(waited, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";

    for (auto& answer : answers) {
        const auto [ok, window] = answer.get();
        ASSERT_TRUE(ok) << window.dump();
        // The rows are there, without the texts git could not give in time.
        const auto diffs = tovalo::testing::patch_diffs(window["timeline"]);
        EXPECT_EQ(diffs, (std::map<std::string, std::string>{{"a.txt", ""}, {"b.txt", ""}})) << window.dump();
    }
    // One bound for each load, not one for each deletion.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

} // namespace
} // namespace tovalo::chat::entrypoints::ipc_commands
