// Workspace recovery against a real Git repository R with
// linked worktrees W1 and W2 (and W3, added and removed again), and the
// Claude binding of a duplicated session.
#include "session_fixture.hpp"

#include "commands/filesystem/git/git_repo.hpp"

namespace tovalo::remote_api::handlers::session::testing {
namespace {

class SessionWorkspaceTest : public SessionNamespaceTest {
protected:
    void SetUp() override {
        SessionNamespaceTest::SetUp();
        if (HasFatalFailure()) return;
        git_root_ = std::filesystem::canonical(dir_.path()) / "git";
        std::filesystem::create_directories(git_root_ / "home");
        std::filesystem::create_directories(git_root_ / "tmp");
        git_env_ = tovalo::testing::isolated_git_environment(git_root_ / "home", git_root_ / "tmp");
        R = (git_root_ / "R").string();
        std::filesystem::create_directories(R);
        git({"init", "-q", "-b", "main"});
        tovalo::testing::write_file(std::filesystem::path(R) / "a.txt", "a\n");
        git({"add", "-A"});
        git({"commit", "-q", "-m", "first"});
        for (auto* name : {"W1", "W2", "W3"}) {
            git({"worktree", "add", "-q", "-b", std::string("b-") + name, (git_root_ / name).string()});
        }
        W1 = (git_root_ / "W1").string();
        W3 = (git_root_ / "W3").string();
        git({"worktree", "remove", W3});
    }
    std::string git(std::vector<std::string> args) { return tovalo::testing::run_git(R, std::move(args)); }
    void place(const std::string& id, const std::string& directory, const std::string& root) {
        exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
             "updated_at, chat_agent) VALUES ($1, 'n', $2, $3, $4, 500, 1000, 'codex')",
             {id, directory, root, utils::content::hash_string(directory)});
    }

    std::filesystem::path git_root_;
    std::vector<std::unique_ptr<tovalo::testing::ScopedEnv>> git_env_;
    std::string R, W1, W3;
};

TEST_F(SessionWorkspaceTest, RecoveryMovesSessionsOfVanishedWorktreesToTheMainOne) {
    place("gone", W3, R);
    place("kept", W1, R);
    EXPECT_EQ(ask("session.recoverMissingWorkspaces", {{"projectRootDirectory", W1}}),
              (json{{"movedSessionIds", {"gone"}}, {"skippedRunningSessionIds", json::array()}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 'gone' AND project_directory = $1", {R}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 'kept' AND project_directory = $1", {W1}), 1);
    const auto names = app_->event_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "session-updated"), 1);
    EXPECT_EQ(ask("session.recoverMissingWorkspaces", {{"projectRootDirectory", R}}),
              (json{{"movedSessionIds", json::array()}, {"skippedRunningSessionIds", json::array()}}));

    const auto plain = (git_root_ / "plain").string();
    std::filesystem::create_directories(plain);
    // The worktree listing counts a folder outside Git as its own single workspace.
    EXPECT_EQ(ask("session.recoverMissingWorkspaces", {{"projectRootDirectory", plain}}),
              (json{{"movedSessionIds", json::array()}, {"skippedRunningSessionIds", json::array()}}));
}

TEST_F(SessionWorkspaceTest, AClaudeCopyGetsAConversationOfItsOwn) {
    add_session("claude-src", R, 1000, 500, "claude");
    add_session("codex-src", R, 1000, 500, "codex");
    const auto claude = ask("session.duplicate", {{"sourceSessionId", "claude-src"}});
    ASSERT_TRUE(claude.contains("session")) << claude.dump();
    EXPECT_EQ(count("SELECT COUNT(*) FROM claude_sessions WHERE app_session_id = $1",
                    {claude.at("session").at("id").get<std::string>()}),
              1);
    const auto codex = ask("session.duplicate", {{"sourceSessionId", "codex-src"}});
    ASSERT_TRUE(codex.contains("session")) << codex.dump();
    EXPECT_EQ(count("SELECT COUNT(*) FROM claude_sessions WHERE app_session_id = $1",
                    {codex.at("session").at("id").get<std::string>()}),
              0);
}

} // namespace
} // namespace tovalo::remote_api::handlers::session::testing
