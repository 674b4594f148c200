// What the session lifecycle tests share beyond the session command fixture:
// a real Git repository R with linked worktrees W1 and W2 (and W3, added and
// removed again) in the test's folder, rows of sessions placed in them, and
// the events the shell recorded.
#pragma once

#include "commands/filesystem/git/git_repo.hpp"
#include "commands/project/sessions/session_commands_fixture.hpp"
#include "utils/content/hashing.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovalo::commands::project::sessions::testing_support {

// SetUp needs the base fixture first, since the repository lives in the folder that fixture
// provides. Every path is set once there, and the tests place sessions in them.
class SessionLifecycleTest : public SessionCommandsTest {
protected:
    void SetUp() override {
        SessionCommandsTest::SetUp();
        // The path is made canonical because Git reports worktrees by their real paths. With a
        // symbolic link in the temporary folder, the strings would otherwise differ from Git's.
        git_root_ = std::filesystem::canonical(dir_.path()) / "git";
        std::filesystem::create_directories(git_root_ / "home");
        std::filesystem::create_directories(git_root_ / "tmp");
        // Must come before the first Git command, and the result is kept in a member so that the
        // isolation lasts for the whole test.
        git_env_ = tovalo::testing::isolated_git_environment(git_root_ / "home", git_root_ / "tmp");
        R = (git_root_ / "R").string();
        std::filesystem::create_directories(R);
        git({"init", "-q", "-b", "main"});
        tovalo::testing::write_file(std::filesystem::path(R) / "a.txt", "a\n");
        git({"add", "-A"});
        // Each worktree below gets a new branch, and that branch needs a commit to start from.
        git({"commit", "-q", "-m", "first"});
        for (auto* name : {"W1", "W2", "W3"}) {
            git({"worktree", "add", "-q", "-b", std::string("b-") + name, (git_root_ / name).string()});
        }
        W1 = (git_root_ / "W1").string();
        W2 = (git_root_ / "W2").string();
        W3 = (git_root_ / "W3").string();
        // Removes the folder and its registration, but W3 keeps the path and the branch b-W3
        // stays, so tests have a worktree that once existed.
        git({"worktree", "remove", W3});
        plain_ = (git_root_ / "plain").string();
        std::filesystem::create_directories(plain_);
    }

    std::string git(std::vector<std::string> args) { return tovalo::testing::run_git(R, std::move(args)); }

    // A session row in `directory` under `root`.
    void place(std::string_view id, std::string_view directory, std::string_view root,
               std::string_view title_source = "user", std::string_view agent = "codex") {
        // The hash is taken from the directory and not from the root, so a session in W1 belongs
        // to another project hash than one in R.
        world_.exec("INSERT INTO sessions (id, name, title_source, project_directory, project_root_directory, "
                    "project_hash, created_at, updated_at, chat_agent) VALUES ($1, 'n', $2, $3, $4, $5, 500, 1000, $6)",
                    {std::string(id), std::string(title_source), std::string(directory), std::string(root),
                     utils::content::hash_string(directory), std::string(agent)});
    }
    // The query must name its number n. If it yields no row, the test is marked failed and -1 is
    // returned, which no real count can equal.
    std::int64_t count(std::string_view sql, const platform::sql::Params& params = {}) {
        auto row = world_.pool()->query_one(sql, params);
        EXPECT_TRUE(row) << sql;
        return row ? *row->i64("n") : -1;
    }
    std::int64_t sessions_stored() { return count("SELECT COUNT(*) AS n FROM sessions"); }
    std::vector<tovalo::testing::ShellEmit> events(std::string_view name) {
        std::vector<tovalo::testing::ShellEmit> out;
        for (auto& e : shell_->emitted()) {
            if (e.event == name) out.push_back(e);
        }
        return out;
    }
    // Relay events share one event name, so the kind is read from the payload's type. A payload
    // without a type counts as an empty one.
    std::size_t relayed(std::string_view type) {
        std::size_t n = 0;
        for (auto& e : events("device-link-event")) n += json::parse(e.payload_json).value("type", "") == type ? 1 : 0;
        return n;
    }

    std::filesystem::path git_root_;
    std::vector<std::unique_ptr<tovalo::testing::ScopedEnv>> git_env_;
    std::string R, W1, W2, W3, plain_;
};

} // namespace tovalo::commands::project::sessions::testing_support
