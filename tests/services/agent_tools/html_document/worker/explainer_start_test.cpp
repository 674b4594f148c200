// An explainer started from the interface, through the program's dispatcher,
// with the real document worker (a scripted worker turn) and the real saved
// explainer listing: the job ends with a saved, reviewed document that the
// listing shows, and the next start revises it.
#include "app/program.hpp"
#include "commands/filesystem/git/git_repo.hpp"
#include "commands/filesystem/git_commands/git_commands.hpp"
#include "db_utils/session_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "services/agent_tools/html_document/document_folder_explainers.hpp"
#include "services/agent_tools/html_document/storage/metadata.hpp"
#include "services/agent_tools/html_document/worker/explainer_document_creator.hpp"
#include "services/explainers/registry.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"
#include "worker_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace tovalo::services::agent_tools::html_document::worker {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Played {
    std::mutex mutex;
    std::vector<std::string> prompts;
};

// The worker drafts one page, records why it could not look at it, and ends.
platform::async::Task<worker_core::WorkerOutcome> draft_and_finish(std::shared_ptr<Played> played,
                                                                   std::shared_ptr<worker_core::WorkerJob> job) {
    {
        std::lock_guard lock(played->mutex);
        played->prompts.emplace_back(job->prompt());
    }
    co_await job->mark_started();
    (void)co_await job->handle_tool(json(1), "save_html_document",
                                    {{"html", testing_support::valid_page("<p>The change adds a line.</p>")}});
    (void)co_await job->handle_tool(json(2), "finish_html_document",
                                    {{"visualReview", "unavailable"}, {"limitations", {"no browser in this run"}}});
    co_return job->finish();
}

class ExplainerDocumentEndToEnd : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        commands::filesystem::git_commands::reset_diff_detail_cache_for_tests();
        root_ = std::filesystem::canonical(dir_.path());
        std::filesystem::create_directories(root_ / "home");
        std::filesystem::create_directories(root_ / "tmp");
        git_env_ = tovalo::testing::isolated_git_environment(root_ / "home", root_ / "tmp");
        shell_ = tovalo::testing::FakeShell::create(root_ / "shell");
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
        ASSERT_TRUE(shell_->manage<db_utils::SessionRepository>(std::make_shared<db_utils::SessionRepository>(pool_)));
        ASSERT_TRUE(shell_->manage<SavedExplainers>(std::make_shared<DocumentFolderExplainers>()));
        auto played = played_;
        ASSERT_TRUE(shell_->manage<ExplainerDocumentCreator>(std::make_shared<DocumentWorkerExplainerCreator>(
            [played](std::shared_ptr<platform::shell::AppHandle>, const worker_core::WorkerSettings&,
                     std::shared_ptr<worker_core::WorkerJob> job, worker_core::StopSignal) {
                return draft_and_finish(played, std::move(job));
            })));
    }
    void TearDown() override {
        if (!project_.empty()) wait_until_idle();
        commands::filesystem::git_commands::reset_diff_detail_cache_for_tests();
    }

    void dirty_repository() {
        project_ = (root_ / "p").string();
        std::filesystem::create_directories(project_);
        tovalo::testing::run_git(project_, {"init", "-q", "-b", "main"});
        tovalo::testing::write_file(std::filesystem::path(project_) / "a.txt", "a\n");
        tovalo::testing::run_git(project_, {"add", "-A"});
        tovalo::testing::run_git(project_, {"commit", "-q", "-m", "first"});
        tovalo::testing::write_file(std::filesystem::path(project_) / "a.txt", "a\nb\n");
        exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
             "updated_at, chat_agent) VALUES ('s1', 'n', $1, $1, 'h', 500, 1000, 'codex')",
             {project_});
    }
    json call(const std::string& command, const json& args) {
        auto answer = shell_->call("main", command, platform::shell::IpcJsonBody{args.dump()}, {}, 60s);
        EXPECT_TRUE(answer && answer->ok) << command << ": " << (answer ? answer->json : "no answer");
        return answer && !answer->json.empty() ? json::parse(answer->json) : json();
    }
    void wait_until_idle() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (explainers::registry::running(explainers::SubjectKey{project_}) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_FALSE(explainers::registry::running(explainers::SubjectKey{project_}));
    }

    std::filesystem::path root_;
    std::vector<std::unique_ptr<tovalo::testing::ScopedEnv>> git_env_;
    std::shared_ptr<tovalo::testing::FakeShell> shell_;
    std::shared_ptr<Played> played_ = std::make_shared<Played>();
    std::string project_;
};

TEST_F(ExplainerDocumentEndToEnd, AStartedExplainerEndsWithASavedReviewedDocumentThatTheListingShows) {
    dirty_repository();
    const json started = call("explainer_start_command", {{"appSessionId", "s1"}, {"subject", {{"kind", "changes"}}}});
    wait_until_idle();

    const json listed = call("explainer_list_command", {{"appSessionId", "s1"}})["explainers"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], started["explainer"]["id"]);
    EXPECT_EQ(listed[0]["state"], "ready") << listed.dump();
    const std::string path = listed[0]["documentPath"];
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_TRUE(path.starts_with((shell_->directories().local_data / "agent-documents" / "s1").string())) << path;
    std::ifstream in(std::filesystem::path(path).parent_path() / "metadata.json");
    const auto metadata =
        MUST(storage::read_metadata(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())));
    ASSERT_EQ(metadata.revisions.size(), 1u);
    ASSERT_TRUE(metadata.explains);
    EXPECT_EQ(json(metadata.explains->changes_key), started["explainer"]["subject"]["changesKey"]);

    // A second start revises the same document.
    tovalo::testing::write_file(std::filesystem::path(project_) / "a.txt", "a\nb\nc\n");
    call("explainer_start_command", {{"appSessionId", "s1"}, {"subject", {{"kind", "changes"}}}});
    wait_until_idle();
    const json relisted = call("explainer_list_command", {{"appSessionId", "s1"}})["explainers"];
    ASSERT_EQ(relisted.size(), 1u) << relisted.dump();
    EXPECT_EQ(relisted[0]["documentPath"], path);
    std::ifstream again(std::filesystem::path(path).parent_path() / "metadata.json");
    EXPECT_EQ(MUST(storage::read_metadata(
                       std::string(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>())))
                  .revisions.size(),
              2u);
    std::lock_guard lock(played_->mutex);
    ASSERT_EQ(played_->prompts.size(), 2u);
    EXPECT_TRUE(played_->prompts[1].starts_with("Revise the saved HTML document " + path)) << played_->prompts[1];
}

} // namespace
} // namespace tovalo::services::agent_tools::html_document::worker
