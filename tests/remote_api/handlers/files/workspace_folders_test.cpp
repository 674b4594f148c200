// The folders a workspace listing asks the file system about (the project,
// git's top level, every folder a worktree record names) on a phone's listing
// and on the desktop's listing and recovery: each is asked from the blocking
// pool, so that one on a mount that stopped answering holds a pool thread,
// never a runtime worker.
#include "files_fixture.hpp"
#include "folder_stats.hpp"

#include "app/program.hpp"
#include "ipc/dispatcher.hpp"
#include "support/fake_shell.hpp"

#include <functional>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

class WorkspaceFolders : public FilesNamespaceTest {
protected:
    void SetUp() override {
        FilesNamespaceTest::SetUp();
        if (HasFatalFailure()) return;
        shell_ = tovalo::testing::FakeShell::create(root_ / "shell");
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
        shell_->manage<platform::sql::Pool>(pool_);
        shell_->manage<db_utils::SettingsRepository>(settings_);
        shell_->manage<db_utils::SessionRepository>(sessions_);
    }

    // The desktop's answer, or {"error": ...}.
    json desktop(const std::string& command, const json& args) {
        auto answer = shell_->call("main", command, platform::shell::IpcJsonBody{args.dump()}, {}, 60s);
        if (!answer) return json{{"error", command + " was not answered"}};
        const json body = json::parse(answer->json);
        return answer->ok ? body : json{{"error", body}};
    }

    std::shared_ptr<tovalo::testing::FakeShell> shell_;
};

TEST_F(WorkspaceFolders, EveryListingAsksAboutItsFoldersFromThePool) {
    write_file(project_ / "a.txt", "a\n");
    init_repository(project_);
    commit_all(project_);
    const fs::path linked = outside_ / "linked";
    git(project_, {"worktree", "add", "-q", "-b", "linked", linked.string()});
    write_file(linked / "a.txt", "a\nb\n");
    const std::string project = project_.string();

    const auto two_workspaces = [](const json& rows) { return rows.is_array() && rows.size() == 2; };
    struct Case {
        std::string name;
        std::function<json()> call;
        std::function<bool(const json&)> answered;
    };
    const Case cases[] = {
        {"a phone's files.listWorkspaces", [&] { return ask("files.listWorkspaces", {{"projectDirectory", project}}); },
         [&](const json& answer) { return two_workspaces(answer.value("workspaces", json())); }},
        {"the desktop's list_git_worktrees_command",
         [&] { return desktop("list_git_worktrees_command", {{"projectDirectory", project}}); }, two_workspaces},
        {"the desktop's recover_missing_workspaces_command",
         [&] { return desktop("recover_missing_workspaces_command", {{"projectRootDirectory", project}}); },
         [](const json& answer) { return answer.contains("movedSessionIds"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderStatWatch watch({project_, linked});
        const json answer = c.call();
        EXPECT_TRUE(c.answered(answer)) << answer;
        EXPECT_GT(watch.made(), 0u);
        EXPECT_EQ(watch.off_pool(), std::vector<std::string>{}) << watch.made() << " asked";
    }
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
