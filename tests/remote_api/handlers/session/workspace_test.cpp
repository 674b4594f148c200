// Creation, workspace recovery and duplication on the program's own session
// lifecycle, with the Codex app-server and the Claude host played by their
// scripted fakes, in a real Git repository R with linked worktrees W1 and W2
// (and W3, added and removed again).
#include "commands/project/sessions/session_lifecycle_fixture.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/handlers/remote_call.hpp"
#include "remote_api/handlers/session/dispatch.hpp"
#include "commands/filesystem/git/git_repo.hpp"
#include "commands/project/sessions/workspace/workspace_recovery.hpp"
#include "utils/git/view_command_seams.hpp"

namespace tovalo::remote_api::handlers::session {
namespace {

using commands::project::sessions::testing_support::SessionLifecycleTest;
using json = nlohmann::json;

class RemoteSessionWorkspaceTest : public SessionLifecycleTest {
protected:
    void SetUp() override {
        SessionLifecycleTest::SetUp();
        if (HasFatalFailure()) return;
        auto dispatchers = std::make_shared<NamespaceDispatchers>();
        dispatchers->session = &dispatch;
        shell_->manage(dispatchers);
        // The desktop knows R as a project: a phone creates sessions only in such a folder.
        store("global.project_directory_history", json::array({R}).dump());
    }
    // A new Git repository at `directory` with one commit.
    void repository_at(const std::filesystem::path& directory) {
        std::filesystem::create_directories(directory);
        tovalo::testing::run_git(directory, {"init", "-q", "-b", "main"});
        tovalo::testing::write_file(directory / "a.txt", "a\n");
        tovalo::testing::run_git(directory, {"add", "-A"});
        tovalo::testing::run_git(directory, {"commit", "-q", "-m", "first"});
    }
    json create(json more = json::object()) {
        json params = {{"agent", "codex"}, {"projectDirectory", R}, {"projectRootDirectory", R}};
        for (auto& [key, value] : more.items()) params[key] = value;
        auto response = remote_api::testing::call_remote(shell_, user_, "session.create", std::move(params), calls_);
        if (response.error) return json{{"code", response.error->code}, {"message", response.error->message}};
        return response.result.value_or(json()).at("session");
    }
    void store(std::string_view key, std::string_view value) {
        world_.exec("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES ($1, $2, 0)",
                    {std::string(key), std::string(value)});
    }

    UserContext user_{"user-1", "device-1", {"rpc"}};
    int calls_ = 0;
};

TEST_F(RemoteSessionWorkspaceTest, TheAccessModeFollowsTheAgentsRule) {
    // No setting and no earlier session with a mode; keys the record does not know are ignored.
    auto created = create({{"someFutureKey", 1}});
    ASSERT_TRUE(created.contains("id")) << created.dump();
    EXPECT_EQ(created.at("chatSettings").at("accessMode"), "full-auto");
    EXPECT_EQ(events("session-created").size(), 1u);
    // The latest Codex session by update time.
    world_.exec("UPDATE sessions SET chat_access_mode = 'full-access', updated_at = 99999999999999");
    created = create();
    EXPECT_EQ(created.at("chatSettings").at("accessMode"), "full-access") << created.dump();
    store("chat.chosen_access_mode.codex", "read-only");
    created = create();
    EXPECT_EQ(created.at("chatSettings").at("accessMode"), "read-only") << created.dump();
    store("chat.chosen_access_mode.codex", "read_only");
    const auto before = sessions_stored();
    const auto refused = create();
    EXPECT_EQ(refused.at("code"), -32005) << refused.dump();
    EXPECT_NE(refused.at("message").get<std::string>().find("Invalid access mode 'read_only'"), std::string::npos)
        << refused.dump();
    EXPECT_EQ(sessions_stored(), before);

    auto response = remote_api::testing::call_remote(shell_, user_, "session.create",
                                                     {{"agent", "codex"}, {"projectDirectory", R}}, calls_);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, -32602);
    EXPECT_EQ(response.error->message, "Invalid session.create params: missing field `projectRootDirectory`");
}

TEST_F(RemoteSessionWorkspaceTest, APhoneCreatesSessionsOnlyInAProjectTheDesktopKnows) {
    const json unknown = {{"code", -32602}, {"message", "projectDirectory is not a known Tovalo project"}};
    const std::string other = (git_root_ / "U").string();
    const std::string dotfiles = (git_root_ / "home" / ".dotfiles").string();
    repository_at(other);
    repository_at(dotfiles);
    const auto in = [&](const std::string& root) { return create({{"projectDirectory", root}, {"projectRootDirectory", root}}); };
    const auto before = sessions_stored();
    EXPECT_EQ(in(other), unknown);
    // Known to the desktop, yet the system's folders and the hidden folders of
    // home are no place a phone works in.
    store("global.project_directory_history", json::array({R, dotfiles}).dump());
    place("in-etc", "/etc", "/etc");
    EXPECT_EQ(in(dotfiles), unknown);
    EXPECT_EQ(in("/etc"), unknown);
    EXPECT_EQ(sessions_stored(), before + 1);
    // A folder holding a stored session is known.
    place("in-other", other, other);
    EXPECT_TRUE(in(other).contains("id"));
    EXPECT_TRUE(in(R).contains("id"));
}

TEST_F(RemoteSessionWorkspaceTest, AProjectWhoseGitFolderLeadsOutGetsNoSessionFromAPhone) {
    // A repository outside every known project, and a known folder whose .git
    // file names its Git folder: the workspace check would list its worktrees.
    const auto secrets = git_root_ / "elsewhere" / "ssh";
    repository_at(secrets);
    const auto pointing = git_root_ / "pointing";
    tovalo::testing::write_file(pointing / ".git", "gitdir: " + (secrets / ".git").string() + "\n");
    place("in-pointing", pointing.string(), pointing.string());
    const json refused = {{"code", -32602}, {"message", "This folder is not a Git repository that mobile devices may view."}};
    const auto before = sessions_stored();
    EXPECT_EQ(create({{"projectDirectory", pointing.string()}, {"projectRootDirectory", pointing.string()}}), refused);
    auto response = remote_api::testing::call_remote(
        shell_, user_, "session.update",
        {{"sessionId", "in-pointing"}, {"updateData", {{"projectDirectory", pointing.string()}}}}, calls_);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->message, refused["message"].get<std::string>());
    EXPECT_EQ(sessions_stored(), before);
}

TEST_F(RemoteSessionWorkspaceTest, APlantedWorktreeMakesNoFolderASessionsWorkspace) {
    // Whoever writes in the project (an agent run a phone starts) can make
    // the worktree listing name any folder: a worktree's administrative
    // folder whose "gitdir" points into it.
    const auto plant = [&](const std::string& name, const std::filesystem::path& folder) {
        const auto admin = std::filesystem::path(R) / ".git" / "worktrees" / name;
        std::filesystem::create_directories(admin);
        tovalo::testing::write_file(admin / "gitdir", (folder / ".git").string() + "\n");
        tovalo::testing::write_file(admin / "HEAD", "ref: refs/heads/main\n");
        tovalo::testing::write_file(admin / "commondir", "../..\n");
        // The folder's side of the link where the test may write it.
        if (folder.native().starts_with(git_root_.native()) && !std::filesystem::is_symlink(folder))
            tovalo::testing::write_file(folder / ".git", "gitdir: " + admin.string() + "\n");
    };
    const auto home = git_root_ / "home";
    const auto stranger = git_root_ / "stranger";
    const auto inside = std::filesystem::path(R) / "inside";
    for (const auto& folder : {home / ".ssh", home / ".config", stranger, inside})
        std::filesystem::create_directories(folder);
    std::filesystem::create_directory_symlink(stranger, std::filesystem::path(R) / "link-out");
    const std::vector<std::filesystem::path> planted = {
        home / ".ssh", home / ".config", home, stranger, std::filesystem::path("/etc"), std::filesystem::path(R) / "link-out",
        std::filesystem::path(R) / "inside"};
    for (std::size_t i = 0; i < planted.size(); ++i) plant("wt" + std::to_string(i), planted[i]);
    const auto listed = git({"worktree", "list", "--porcelain"});
    for (const auto& folder : planted) ASSERT_NE(listed.find("worktree " + folder.string() + "\n"), std::string::npos) << listed;

    place("s", R, R);
    const auto move_to = [&](const std::string& folder) {
        auto response = remote_api::testing::call_remote(shell_, user_, "session.update",
                                                         {{"sessionId", "s"}, {"updateData", {{"projectDirectory", folder}}}},
                                                         calls_);
        if (response.error) return json{{"code", response.error->code}, {"message", response.error->message}};
        return response.result.value_or(json()).at("session");
    };
    const json unknown = {{"code", -32602}, {"message", "projectDirectory is not a known Tovalo project"}};
    const auto before = sessions_stored();
    for (std::size_t i = 0; i + 1 < planted.size(); ++i) {
        const std::string folder = planted[i].string();
        EXPECT_EQ(move_to(folder), unknown) << folder;
        EXPECT_EQ(create({{"projectDirectory", folder}}), unknown) << folder;
    }
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE id = 's' AND project_directory = $1", {R}), 1);
    EXPECT_EQ(sessions_stored(), before);

    // A known hidden folder of home is still no workspace a phone chooses.
    store("global.project_directory_history", json::array({R, (home / ".config").string()}).dump());
    EXPECT_EQ(move_to((home / ".config").string()), unknown);
    // A folder inside the root passes, and then Git's own check.
    const auto moved = move_to(inside.string());
    ASSERT_TRUE(moved.contains("projectDirectory")) << moved.dump();
    EXPECT_EQ(moved.at("projectDirectory"), inside.string());
    EXPECT_EQ(move_to((std::filesystem::path(R) / "not-listed").string()), unknown) << "no such folder";
    std::filesystem::create_directories(std::filesystem::path(R) / "not-listed");
    EXPECT_EQ(move_to((std::filesystem::path(R) / "not-listed").string()),
              (json{{"code", -32004}, {"message", "Validation error: projectDirectory is not a workspace of projectRootDirectory"}}));
    // A worktree outside the root is one once the desktop knows it.
    EXPECT_EQ(move_to(W1), unknown);
    place("in-w1", W1, R);
    EXPECT_EQ(move_to(W1).value("projectDirectory", ""), W1);
    EXPECT_EQ(create({{"projectDirectory", W2}}), unknown);
    EXPECT_EQ(create({{"projectDirectory", W1}}).value("projectDirectory", ""), W1);
}

TEST_F(RemoteSessionWorkspaceTest, APhonesWorkspaceCheckListsTheWorktreesOnThePinnedRepository) {
    // The desktop's own check lists them as its own views do.
    const auto unpinned = utils::git::unpinned_view_commands_for_tests();
    auto desktop = tovalo::testing::run_git_task(
        commands::project::sessions::workspace::workspace_recovery::require_project_workspace(R, W1));
    ASSERT_TRUE(desktop) << desktop.error().to_string();
    ASSERT_GT(utils::git::unpinned_view_commands_for_tests(), unpinned);

    // A phone's creation and its move to another worktree run Git only on
    // the repository its admission pinned.
    place("in-w1", W1, R);
    place("s", R, R);
    const auto before = utils::git::unpinned_view_commands_for_tests();
    EXPECT_EQ(create({{"projectDirectory", W1}}).value("projectDirectory", ""), W1);
    auto moved = remote_api::testing::call_remote(shell_, user_, "session.update",
                                                  {{"sessionId", "s"}, {"updateData", {{"projectDirectory", W1}}}},
                                                  calls_);
    ASSERT_FALSE(moved.error) << moved.error->message;
    EXPECT_EQ(moved.result.value_or(json()).at("session").at("projectDirectory"), W1);
    EXPECT_EQ(utils::git::unpinned_view_commands_for_tests(), before);
}

TEST_F(RemoteSessionWorkspaceTest, RecoveryMovesSessionsOfVanishedWorktreesToTheMainOne) {
    place("gone", W3, R);
    place("kept", W1, R);
    const auto recover = [&](const std::string& root) {
        auto response = remote_api::testing::call_remote(shell_, user_, "session.recoverMissingWorkspaces",
                                                         {{"projectRootDirectory", root}}, calls_);
        return response.error ? json{{"code", response.error->code}, {"message", response.error->message}}
                              : response.result.value_or(json());
    };
    // A secondary worktree as root recovers into the main one.
    EXPECT_EQ(recover(W1), (json{{"movedSessionIds", {"gone"}}, {"skippedRunningSessionIds", json::array()}}));
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE id = 'gone' AND project_directory = $1", {R}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE id = 'kept' AND project_directory = $1", {W1}), 1);
    EXPECT_EQ(events("session-updated").size(), 1u);
    EXPECT_EQ(recover(R), (json{{"movedSessionIds", json::array()}, {"skippedRunningSessionIds", json::array()}}));
    // Git lists no folder the desktop does not know: whether one exists is
    // not a phone's to learn.
    const json unknown = {{"code", -32602}, {"message", "projectDirectory is not a known Tovalo project"}};
    EXPECT_EQ(recover(plain_), unknown);
    EXPECT_EQ(recover((git_root_ / "missing").string()), unknown);
    EXPECT_EQ(recover((git_root_ / "R" / "a.txt").string()), unknown);
    // The worktree listing counts a known folder outside Git as its own single workspace.
    store("global.project_directory_history", json::array({R, plain_}).dump());
    EXPECT_EQ(recover(plain_), (json{{"movedSessionIds", json::array()}, {"skippedRunningSessionIds", json::array()}}));
    EXPECT_EQ(recover(" "), (json{{"code", -32004}, {"message", "Validation error: projectRootDirectory is required"}}));
}

TEST_F(RemoteSessionWorkspaceTest, RecoveryRunsNoProgramTheRepositoryNames) {
    // What an agent in the project could write: an fsmonitor hook and a
    // clean filter for the files it changed, in R and in each worktree.
    const auto canaries = git_root_ / "canaries";
    std::filesystem::create_directories(canaries);
    const auto script = [&](std::string_view name, std::string_view rest) {
        const auto path = git_root_ / "bin" / name;
        tovalo::testing::write_file(path, fmt::format("#!/bin/sh\necho ran >> '{}'\n{}\n", (canaries / name).string(), rest));
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };
    git({"config", "core.fsmonitor", script("fsmonitor", "exit 0")});
    git({"config", "filter.clean.clean", script("clean", "cat")});
    for (const auto& workspace : {R, W1, W2}) {
        tovalo::testing::write_file(std::filesystem::path(workspace) / ".gitattributes", "*.txt filter=clean\n");
        tovalo::testing::write_file(std::filesystem::path(workspace) / "a.txt", "a\nchanged\n");
    }
    place("gone", W3, R);
    auto response = remote_api::testing::call_remote(shell_, user_, "session.recoverMissingWorkspaces",
                                                     {{"projectRootDirectory", R}}, calls_);
    ASSERT_FALSE(response.error) << response.error->message;
    EXPECT_EQ(response.result.value_or(json()).at("movedSessionIds"), json::array({"gone"}));
    EXPECT_TRUE(std::filesystem::is_empty(canaries));
}

TEST_F(RemoteSessionWorkspaceTest, AClaudeCopyGetsAConversationOfItsOwn) {
    place("claude-src", R, R, "user", "claude");
    place("codex-src", R, R, "user", "codex");
    world_.exec("UPDATE sessions SET chat_model = 'opus', chat_reasoning_effort = 'max', chat_settings_reconciled = 1 "
                "WHERE id = 'claude-src'");
    world_.exec("UPDATE sessions SET chat_model = 'gpt-5', chat_reasoning_effort = 'high', chat_settings_reconciled = 1 "
                "WHERE id = 'codex-src'");
    const auto duplicate = [&](const std::string& source) {
        auto response = remote_api::testing::call_remote(shell_, user_, "session.duplicate",
                                                         {{"sourceSessionId", source}}, calls_);
        EXPECT_FALSE(response.error) << response.error->message;
        return response.result.value_or(json()).value("session", json()).value("id", std::string());
    };
    const auto claude = duplicate("claude-src");
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM claude_sessions WHERE app_session_id = $1", {claude}), 1);
    const auto codex = duplicate("codex-src");
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM claude_sessions WHERE app_session_id = $1", {codex}), 0);
    EXPECT_EQ(events("session-created").size(), 2u);
}

} // namespace
} // namespace tovalo::remote_api::handlers::session
