// The workspace checks and the recovery of sessions whose worktree is gone,
// on a real repository with linked worktrees, through the dispatcher.
#include "chat/runs/registry/active_runs.hpp"
#include "commands/project/sessions/session_lifecycle_fixture.hpp"
#include "commands/project/sessions/workspace/workspace_recovery.hpp"

namespace tovalo::commands::project::sessions::workspace::workspace_recovery {
namespace {

using namespace testing_support;

// Rows are placed in the database, the command runs through the dispatcher, and the columns are
// then read back with SQL, so the checks rest on what was stored and not on the command's answer
// alone.
class WorkspaceRecoveryTest : public SessionLifecycleTest {
protected:
    // A missing row turns into "(none)", which equals no expected path, so it shows up as a failed
    // comparison.
    std::string directory_of(std::string_view id) {
        auto row = world_.pool()->query_one("SELECT project_directory FROM sessions WHERE id = $1", {std::string(id)});
        return row ? *row->text("project_directory") : "(none)";
    }
    // Root and directory are read separately because recovery can change one without the other: an
    // adopted session gets a new root and keeps its directory.
    std::string root_of(std::string_view id) {
        auto row =
            world_.pool()->query_one("SELECT project_root_directory FROM sessions WHERE id = $1", {std::string(id)});
        return row ? *row->text("project_root_directory") : "(none)";
    }
    // "root | directory", or the error's text.
    std::string workspace(std::string root, std::string directory) {
        auto got = tovalo::testing::run_git_task(require_project_workspace(std::move(root), std::move(directory)));
        return got ? got->project_root_directory + " | " + got->project_directory : got.error().to_string();
    }
};

TEST_F(WorkspaceRecoveryTest, ADirectoryIsAWorkspaceOnlyAmongTheRootsWorktrees) {
    EXPECT_EQ(workspace(R, W1), R + " | " + W1);
    // A worktree given as root stands for its main worktree; spaces and a
    // trailing slash are normalised away.
    EXPECT_EQ(workspace(W2, " " + W1 + "/ "), R + " | " + W1);
    // The messages tell the cases apart. plain_ exists but is no worktree of R; W3 is gone, so the
    // system's reason is appended; a.txt exists but is a file, so no such reason follows. Blank
    // and empty arguments count as missing.
    const std::pair<std::pair<std::string, std::string>, std::string> refused[] = {
        {{R, plain_}, "Validation error: projectDirectory is not a workspace of projectRootDirectory"},
        {{R, W3}, "Validation error: projectDirectory must be an existing directory: No such file or directory"},
        {{"  ", W1}, "Validation error: projectRootDirectory is required"},
        {{R, ""}, "Validation error: projectDirectory is required"},
        {{R, R + "/a.txt"}, "Validation error: projectDirectory must be an existing directory"},
    };
    for (const auto& [args, text] : refused) {
        EXPECT_EQ(workspace(args.first, args.second), text) << args.first << " " << args.second;
    }
    // A folder outside Git is its own single workspace.
    EXPECT_EQ(workspace(plain_, plain_), plain_ + " | " + plain_);
}

TEST_F(WorkspaceRecoveryTest, MovesSessionsOfARemovedWorktreeAdoptsLegacyOnesAndSkipsRunningOnes) {
    // The arguments are id, directory and root. This row is the plain case for recovery: the
    // directory W3 is gone while the root R still stands.
    place("moved", W3, R);
    place("kept-w1", W1, R);
    place("kept-r", R, R);
    // The root recorded here is the linked worktree W1 and not the main one. The directory still
    // exists, so only the root needs correcting.
    place("legacy", W1, W1);
    // Both columns name the missing W3, so nothing in the row ties it to R and it has to stay as
    // it is.
    place("foreign", W3, W3);
    place("running", W3, R);
    place("b-later", W3, R);
    // This time lies far in the future. The row must still get a later one, so the expected value
    // further down is the old time plus one and not the current time.
    world_.exec("UPDATE sessions SET updated_at = 99999999999999 WHERE id = 'b-later'");
    // The run belongs to a derived id. Its part before "::" is "running", and that is enough to
    // hold back the session of that name.
    auto run = chat::runs::registry::begin_chat_run_guard("running::skills-agent");
    ASSERT_TRUE(run);

    // The root passed is the linked worktree W2, yet sessions stored under R are found, so the
    // argument is first resolved to the main worktree.
    auto [ok, answer] = call("recover_missing_workspaces_command", {{"projectRootDirectory", W2}});
    ASSERT_TRUE(ok) << answer.dump();
    // The ids come back sorted, not in the order the rows were placed. An adopted session such as
    // "legacy" is reported as moved although its directory stays.
    EXPECT_EQ(answer, (json{{"movedSessionIds", {"b-later", "legacy", "moved"}},
                            {"skippedRunningSessionIds", {"running"}}}));
    EXPECT_EQ(directory_of("moved"), R);
    // The hash is derived from the directory, so it has to change together with it.
    EXPECT_EQ(*world_.pool()->query_one("SELECT project_hash FROM sessions WHERE id = 'moved'")->text("project_hash"),
              utils::content::hash_string(R));
    EXPECT_GT(*world_.pool()->query_one("SELECT updated_at FROM sessions WHERE id = 'moved'")->i64("updated_at"), 1000);
    EXPECT_EQ(*world_.pool()->query_one("SELECT updated_at FROM sessions WHERE id = 'b-later'")->i64("updated_at"),
              99999999999999 + 1);
    EXPECT_EQ(directory_of("kept-w1"), W1);
    EXPECT_EQ(directory_of("kept-r"), R);
    EXPECT_EQ(directory_of("legacy"), W1);
    EXPECT_EQ(root_of("legacy"), R);
    EXPECT_EQ(directory_of("foreign"), W3);
    EXPECT_EQ(root_of("foreign"), W3);
    EXPECT_EQ(directory_of("running"), W3);

    // One update per moved session, in sorted order, relayed too.
    std::vector<std::string> updated;
    for (auto& e : events("session-updated")) updated.push_back(json::parse(e.payload_json)["sessionId"]);
    EXPECT_EQ(updated, (std::vector<std::string>{"b-later", "legacy", "moved"}));
    EXPECT_EQ(relayed("session-updated"), 3u);

    // Nothing left to do: two empty lists.
    run->finish();
    // With its run finished this row would now be moved from W3 to R, and the second call would
    // not come back empty.
    world_.exec("DELETE FROM sessions WHERE id = 'running'");
    auto [again, none] = call("recover_missing_workspaces_command", {{"projectRootDirectory", R}});
    ASSERT_TRUE(again) << none.dump();
    EXPECT_EQ(none, (json{{"movedSessionIds", json::array()}, {"skippedRunningSessionIds", json::array()}}));
}

TEST_F(WorkspaceRecoveryTest, ARowChangedUnderTheRecoveryRollsBackTheWholeRun) {
    // In sorted order two rows that could be changed come before "c-changed". Neither may keep its
    // change once the third one fails.
    place("a-legacy", W1, W1);
    place("b-moved", W3, R);
    place("c-changed", W3, R);
    // The guarded statement finds the row changed: no row is written.
    world_.exec("CREATE TRIGGER hold_c BEFORE UPDATE OF project_directory ON sessions WHEN OLD.id = 'c-changed' "
                "BEGIN SELECT RAISE(IGNORE); END");
    // RAISE(IGNORE) skips the update of that one row without raising an SQL error, so the failure
    // can only be noticed by the row not having been changed.
    auto [ok, answer] = call("recover_missing_workspaces_command", {{"projectRootDirectory", R}});
    EXPECT_EQ(std::pair(ok, answer), failed("CONFLICT", "Conflict: Session 'c-changed' changed during workspace recovery"));
    EXPECT_EQ(root_of("a-legacy"), W1);
    EXPECT_EQ(directory_of("b-moved"), W3);
    // No event may go out for a run that was rolled back, or listeners would show moves that never
    // happened.
    EXPECT_TRUE(events("session-updated").empty());
}

TEST_F(WorkspaceRecoveryTest, TheRootIsCheckedBeforeGitAndTheRunsAreLookedAt) {
    EXPECT_EQ(call("recover_missing_workspaces_command", {{"projectRootDirectory", " "}}),
              failed("VALIDATION_ERROR", "Validation error: projectRootDirectory is required"));
    // W3 is not blank but no longer exists, so it passes the first check and stops at the second.
    EXPECT_EQ(call("recover_missing_workspaces_command", {{"projectRootDirectory", W3}}),
              failed("VALIDATION_ERROR",
                     "Validation error: projectRootDirectory must be an existing directory: No such file or directory"));
}

TEST(RunningBaseSessionIds, AreTheBaseIdsOfTheRuns) {
    std::vector<chat::contracts::ChatActiveRun> runs{{"s1", "r1"}, {"s1::skills-agent::x", "r2"}, {"s2::skills-agent", "r3"}};
    // The id is cut at the first "::", so "s1::skills-agent::x" yields "s1" and not
    // "s1::skills-agent". Two of the three runs share that base, which the set holds once.
    EXPECT_EQ(running_base_session_ids(runs), (std::set<std::string>{"s1", "s2"}));
}

} // namespace
} // namespace tovalo::commands::project::sessions::workspace::workspace_recovery
