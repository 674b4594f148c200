// The Git commands as the page calls them: through the program's dispatcher,
// arguments as JSON text, failures as plain JSON strings.
#include "commands/filesystem/git_command_bodies.hpp"

#include "commands/filesystem/git_commands/git_commands.hpp"
#include "commands/filesystem/page_calls.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::commands::filesystem {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class GitCommandsTest : public tovalo::testing::GitRepoPageTest {
protected:
    void SetUp() override {
        GitRepoPageTest::SetUp();
        git_commands::reset_diff_detail_cache_for_tests();
    }
    void TearDown() override { git_commands::reset_diff_detail_cache_for_tests(); }
};

TEST_F(GitCommandsTest, AnswersFromThePage) {
    write("a.txt", "one\n");
    commit_all();
    write("a.txt", "one\ntwo\n");
    write("new.txt", "n\n");
    const std::string dir = repo_.string();

    auto snapshot = call("get_git_status_snapshot_command", {{"projectDirectory", dir}, {"maxLines", 1}});
    ASSERT_TRUE(snapshot.ok) << snapshot.json;
    EXPECT_EQ(snapshot.json, R"({"isGitRepo":true,"branch":"main","changedFilesCount":2,"stagedCount":0,)"
                             R"("unstagedCount":1,"untrackedCount":1,"linesAdded":2,"linesDeleted":0,"lines":[" M a.txt"]})");
    auto no_limit = call("get_git_status_snapshot_command", {{"projectDirectory", dir}, {"maxLines", nullptr}});
    EXPECT_EQ(json::parse(no_limit.json).at("lines").size(), 2u);

    auto detail = call("get_git_diff_detail_command", {{"projectDirectory", dir}});
    ASSERT_TRUE(detail.ok) << detail.json;
    EXPECT_EQ(detail.json,
              R"({"branch":"main","statusSummary":" M a.txt\n?? new.txt","files":[)"
              R"({"path":"a.txt","oldPath":null,"status":"modified","staged":false,"unstaged":true,"untracked":false,)"
              R"("additions":1,"deletions":0,"binary":false,"statsIncomplete":false},)"
              R"({"path":"new.txt","oldPath":null,"status":"untracked","staged":false,"unstaged":true,"untracked":true,)"
              R"("additions":1,"deletions":0,"binary":false,"statsIncomplete":false}],"totalFiles":2,"truncated":false})");

    auto patch = call("get_git_file_diff_patch_command", {{"projectDirectory", dir}, {"path", "new.txt"}, {"maxBytes", 0}});
    ASSERT_TRUE(patch.ok) << patch.json;
    const auto body = json::parse(patch.json);
    EXPECT_EQ(body.at("path"), "new.txt");
    EXPECT_EQ(body.at("stagedPatch"), "");
    EXPECT_NE(body.at("unstagedPatch").get<std::string>().find("+n\n"), std::string::npos);
    EXPECT_EQ(body.at("truncated"), false);
}

TEST_F(GitCommandsTest, FailuresArePlainStrings) {
    fs::create_directories(root_ / "plain");
    const std::string plain = (root_ / "plain").string();
    struct Case {
        std::string command;
        json args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"get_git_diff_detail_command", {{"projectDirectory", plain}}, "Not a git repository"},
        {"get_git_file_diff_patch_command", {{"projectDirectory", repo_.string()}, {"path", "../x"}},
         "Path must not contain traversal components (..)"},
        {"get_git_file_diff_patch_command", {{"projectDirectory", plain}, {"path", "x"}}, "Not a git repository"},
        {"get_git_status_snapshot_command", {{"projectDirectory", (root_ / "missing").string()}},
         "Failed to resolve project directory '" + (root_ / "missing").string() + "': No such file or directory"},
        {"get_git_status_snapshot_command", {{"projectDirectory", repo_.string() + std::string("\0x", 2)}},
         "Path must not contain NUL characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(json::parse(answer.json), json(c.message));
    }
    // Not a repository is no failure for the snapshot.
    auto snapshot = call("get_git_status_snapshot_command", {{"projectDirectory", plain}});
    ASSERT_TRUE(snapshot.ok);
    EXPECT_EQ(json::parse(snapshot.json).at("isGitRepo"), false);
    // Arguments the shell cannot decode are refused before any work.
    auto missing_path = call("get_git_file_diff_patch_command", {{"projectDirectory", repo_.string()}});
    EXPECT_FALSE(missing_path.ok);
    EXPECT_TRUE(json::parse(missing_path.json).is_string());
    auto bad_limit = call("get_git_status_snapshot_command", {{"projectDirectory", repo_.string()}, {"maxLines", -1}});
    EXPECT_FALSE(bad_limit.ok);
}

} // namespace
} // namespace tovalo::commands::filesystem
