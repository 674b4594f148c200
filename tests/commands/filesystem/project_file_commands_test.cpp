// The project file tree, path candidate and worktree commands as the page
// calls them: through the program's dispatcher, arguments as JSON text,
// failures as plain JSON strings.
#include "commands/filesystem/page_calls.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::commands::filesystem {
namespace {

using nlohmann::json;
using ProjectFileCommandsTest = tovalo::testing::GitRepoPageTest;

TEST_F(ProjectFileCommandsTest, AnswersFromThePage) {
    write("README.md", "r\n");
    write("src/main.rs", "fn main() {}\n");
    commit_all();
    const std::string dir = repo_.string();

    // Asking for "src" returns the row of that folder first and then its content, hence two rows
    // for one file.
    auto tree = call("list_project_directory_tree_command", {{"projectDirectory", dir}, {"directoryPath", "src"}});
    ASSERT_TRUE(tree.ok) << tree.json;
    const auto rows = json::parse(tree.json);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("id"), "directory:src");
    // The folder holds a single file and no subfolder, so the count is known. It would be null if
    // a subfolder were left unread.
    EXPECT_EQ(rows[0].at("descendantFileCount"), 1);
    EXPECT_EQ(rows[1].at("id"), "file:src/main.rs");
    EXPECT_EQ(rows[1].at("lineCount"), 1);
    EXPECT_EQ(rows[1].at("fileType"), "rust");

    auto candidates = call("list_project_file_path_candidates_command", {{"projectDirectory", dir}});
    ASSERT_TRUE(candidates.ok) << candidates.json;
    // The whole text is compared, which fixes key order and row order too. The folder src is a
    // candidate of its own, ahead of the file in it.
    EXPECT_EQ(candidates.json, R"([{"path":"README.md","isBinary":false,"isDirectory":false},)"
                               R"({"path":"src","isBinary":false,"isDirectory":true},)"
                               R"({"path":"src/main.rs","isBinary":false,"isDirectory":false}])");

    auto worktrees = call("list_git_worktrees_command", {{"projectDirectory", dir}});
    ASSERT_TRUE(worktrees.ok) << worktrees.json;
    const auto workspaces = json::parse(worktrees.json);
    // No worktree was added, so the repository is its own only workspace, and its path comes back
    // without a separator at the end.
    ASSERT_EQ(workspaces.size(), 1u);
    EXPECT_EQ(workspaces[0].at("projectDirectory"), dir);
    EXPECT_EQ(workspaces[0].at("isMainWorktree"), true);
    EXPECT_EQ(workspaces[0].at("branch"), "main");
}

TEST_F(ProjectFileCommandsTest, FailuresArePlainStrings) {
    write("a.txt", "a");
    write("lib/b.txt", "b");
    const std::string dir = repo_.string();
    const std::string missing = (root_ / "missing").string();
    // The length has to be given: as a C string the literal would end at its first byte and no NUL
    // would reach the command.
    const std::string nul = dir + std::string("\0x", 2);
    struct Case {
        std::string command;
        json args;
        std::string message;
    };
    // The first two cases look alike but fail at different steps. This repository has no src
    // folder, so "src/../lib" cannot be resolved on disk although lib exists. "lib/../lib" does
    // resolve and is then refused for its "..". The NUL cases put the byte into each path argument
    // in turn, since the project directory and the directory path both need the check.
    const std::vector<Case> cases = {
        {"list_project_directory_tree_command", {{"projectDirectory", dir}, {"directoryPath", "src/../lib"}},
         "File system error: Cannot resolve external read path '" + dir + "/src/../lib': No such file or directory"},
        {"list_project_directory_tree_command", {{"projectDirectory", dir}, {"directoryPath", "lib/../lib"}},
         "Directory path must stay inside the project"},
        {"list_project_directory_tree_command", {{"projectDirectory", dir}, {"directoryPath", dir + "/a.txt"}},
         "Directory path '" + dir + "/a.txt' is not a directory"},
        {"list_project_directory_tree_command", {{"projectDirectory", dir}, {"directoryPath", nul}},
         "Path must not contain NUL characters"},
        {"list_project_directory_tree_command", {{"projectDirectory", nul}, {"directoryPath", "lib"}},
         "Path must not contain NUL characters"},
        {"list_project_file_path_candidates_command", {{"projectDirectory", missing}},
         "Failed to resolve project directory path '" + missing + "': No such file or directory"},
        {"list_project_file_path_candidates_command", {{"projectDirectory", nul}}, "Path must not contain NUL characters"},
        {"list_git_worktrees_command", {{"projectDirectory", dir + "/a.txt"}}, "Project directory must be a directory"},
        {"list_git_worktrees_command", {{"projectDirectory", nul}}, "Path must not contain NUL characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        // Comparing parsed JSON demands a bare string; an object with a message inside would not
        // be equal.
        EXPECT_EQ(json::parse(answer.json), json(c.message));
    }
    // Arguments the shell cannot decode are refused before any work.
    auto no_directory = call("list_project_directory_tree_command", {{"projectDirectory", dir}});
    EXPECT_FALSE(no_directory.ok);
    EXPECT_TRUE(json::parse(no_directory.json).is_string());
    // A number where text belongs must fail as well. Only the failure is checked, not its wording.
    auto not_text = call("list_git_worktrees_command", {{"projectDirectory", 3}});
    EXPECT_FALSE(not_text.ok);
}

} // namespace
} // namespace tovalo::commands::filesystem
