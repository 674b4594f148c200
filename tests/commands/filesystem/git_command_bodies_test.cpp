// The Git commands as the page calls them: through the program's dispatcher,
// arguments as JSON text, failures as plain JSON strings.
#include "commands/filesystem/git_command_bodies.hpp"

#include "commands/filesystem/git/changed_names.hpp"
#include "commands/filesystem/git/settings_cases.hpp"
#include "commands/filesystem/git_commands/git_commands.hpp"
#include "commands/filesystem/page_calls.hpp"
#include "platform/process/landlock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tovalo::commands::filesystem {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The diff detail cache lives outside the fixture and is reached through a free function, so a
// detail kept by one test could answer a call of the next. Each test here starts and ends with it
// cleared.
class GitCommandsTest : public tovalo::testing::GitRepoPageTest {
protected:
    void SetUp() override {
        // The override replaces the base's SetUp, so without this call the folders and the
        // repository the tests write to would not be prepared.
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

    // The limit of 1 shortens the list of lines and nothing else: both changed files are still
    // counted. The 2 added lines are "two" in a.txt and the single line of new.txt, so an
    // untracked file's lines count as additions.
    auto snapshot = call("get_git_status_snapshot_command", {{"projectDirectory", dir}, {"maxLines", 1}});
    ASSERT_TRUE(snapshot.ok) << snapshot.json;
    // Compared as text, not as parsed JSON, so the order of the keys and the form of the values
    // are held fixed too.
    EXPECT_EQ(snapshot.json, R"({"isGitRepo":true,"branch":"main","changedFilesCount":2,"stagedCount":0,)"
                             R"("unstagedCount":1,"untrackedCount":1,"linesAdded":2,"linesDeleted":0,"lines":[" M a.txt"]})");
    // With null in place of 1, the same two changes are both listed.
    auto no_limit = call("get_git_status_snapshot_command", {{"projectDirectory", dir}, {"maxLines", nullptr}});
    EXPECT_EQ(json::parse(no_limit.json).at("lines").size(), 2u);

    auto detail = call("get_git_diff_detail_command", {{"projectDirectory", dir}});
    ASSERT_TRUE(detail.ok) << detail.json;
    // An untracked file carries both flags, unstaged and untracked, and its whole content counts
    // as additions. The leading space of " M a.txt" is the empty index column and must survive
    // into the summary.
    EXPECT_EQ(detail.json,
              R"({"branch":"main","statusSummary":" M a.txt\n?? new.txt","files":[)"
              R"({"path":"a.txt","oldPath":null,"status":"modified","staged":false,"unstaged":true,"untracked":false,)"
              R"("additions":1,"deletions":0,"binary":false,"statsIncomplete":false},)"
              R"({"path":"new.txt","oldPath":null,"status":"untracked","staged":false,"unstaged":true,"untracked":true,)"
              R"("additions":1,"deletions":0,"binary":false,"statsIncomplete":false}],"totalFiles":2,"truncated":false})");

    // A maxBytes of 0 does not cut the patch to nothing: the added line is still there and
    // truncated is false.
    auto patch = call("get_git_file_diff_patch_command", {{"projectDirectory", dir}, {"path", "new.txt"}, {"maxBytes", 0}});
    ASSERT_TRUE(patch.ok) << patch.json;
    const auto body = json::parse(patch.json);
    EXPECT_EQ(body.at("path"), "new.txt");
    // new.txt was never added to the index, so all of its content belongs to the unstaged side.
    EXPECT_EQ(body.at("stagedPatch"), "");
    EXPECT_NE(body.at("unstagedPatch").get<std::string>().find("+n\n"), std::string::npos);
    EXPECT_EQ(body.at("truncated"), false);
}

// Names Git quotes in its line forms are listed once each as they are, and
// the patch asked by the name the detail gives is that file's.
TEST_F(GitCommandsTest, EveryChangedFileIsListedOnceUnderItsOwnName) {
    tovalo::testing::make_changed_names(repo_);
    const auto names = tovalo::testing::changed_names();
    const std::string dir = repo_.string();

    auto snapshot_answer = call("get_git_status_snapshot_command", {{"projectDirectory", dir}});
    ASSERT_TRUE(snapshot_answer.ok) << snapshot_answer.json;
    const json snapshot = json::parse(snapshot_answer.json);
    // One change stands behind each name, so a rename told as a deletion and an addition, or a
    // name split in two, would make the count differ.
    EXPECT_EQ(snapshot.at("changedFilesCount"), names.size());
    std::vector<std::string> lines = snapshot.at("lines");
    std::vector<std::string> expected_lines;
    for (const auto& name : names) expected_lines.push_back(name.status_line);
    // The order of the lines is not what is tested. Sorting keeps duplicates, so a name listed
    // twice still makes the comparison fail.
    std::ranges::sort(lines);
    std::ranges::sort(expected_lines);
    EXPECT_EQ(lines, expected_lines);

    git_commands::reset_diff_detail_cache_for_tests();
    auto detail_answer = call("get_git_diff_detail_command", {{"projectDirectory", dir}});
    ASSERT_TRUE(detail_answer.ok) << detail_answer.json;
    const json files = json::parse(detail_answer.json).at("files");
    ASSERT_EQ(files.size(), names.size()) << files.dump(1);
    for (const auto& name : names) {
        SCOPED_TRACE(name.path);
        // The pointer is used as a reference to the listed entry below, so the parsed list has to
        // outlive it; it does, as a local of the whole test.
        const json* listed = tovalo::testing::listed_once(files, name);
        ASSERT_NE(listed, nullptr);
        const json& file = *listed;
        if (name.status == "renamed") EXPECT_EQ(file.at("oldPath"), "old name.txt");

        // The path goes back just as the detail gave it, not as the test knows it. A name still in
        // Git's quoted form would then fail here, as it would in the check of the path returned.
        auto patch_answer = call("get_git_file_diff_patch_command", {{"projectDirectory", dir}, {"path", file.at("path")}});
        ASSERT_TRUE(patch_answer.ok) << patch_answer.json;
        const json patch = json::parse(patch_answer.json);
        EXPECT_EQ(patch.at("path"), name.path);
        tovalo::testing::expect_patches_of(name, patch.at("stagedPatch").get<std::string>(),
                                           patch.at("unstagedPatch").get<std::string>());
    }
}

TEST_F(GitCommandsTest, ASubmoduleListsItsWorktrees) {
    // Git lists a submodule's main worktree by its Git folder, below the
    // superproject's, while its files lie in the superproject's work tree.
    write("sub/file.txt", "one\n");
    commit_all();
    const fs::path super = root_ / "super";
    fs::create_directories(super);
    git({"init", "-q", "-b", "main"}, super);
    // Git refuses by default to clone a submodule over the file transport, and the source here is
    // a local folder, so the setting is allowed for this one command.
    git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", repo_.string(), "module"}, super);
    const fs::path module = super / "module";
    const fs::path linked = root_ / "M";
    // No branch is named, so Git creates one called after the last part of the path. That is where
    // the "M" in the expected rows comes from.
    git({"worktree", "add", "-q", linked.string()}, module);

    using Rows = std::vector<std::tuple<std::string, bool, json>>;
    // The lambda returns a value, so it can't use the ASSERT macros, which return nothing. After a
    // failed call it hands back no rows, and the caller's comparison fails instead of the error
    // string being read as a list.
    const auto rows = [&](const fs::path& project) {
        auto answer = call("list_git_worktrees_command", {{"projectDirectory", project.string()}});
        EXPECT_TRUE(answer.ok) << answer.json;
        Rows out;
        if (!answer.ok) return out;
        for (const auto& row : json::parse(answer.json))
            out.emplace_back(row.at("projectDirectory"), row.at("isMainWorktree"), row.at("branch"));
        return out;
    };
    // The paths are compared as exact text. The project is the top of the checkout, so no
    // subfolder is left to append to the linked worktree's path, and the expected row ends in a
    // slash; the main row is the project's path as given.
    EXPECT_EQ(rows(module), (Rows{{module.string(), true, "main"}, {linked.string() + "/", false, "M"}}));
    // A project below the top of its checkout maps to the same subfolder in each worktree:
    // module/sub has its counterpart in M/sub.
    EXPECT_EQ(rows(module / "sub"),
              (Rows{{(module / "sub").string(), true, "main"}, {(linked / "sub").string(), false, "M"}}));
    // From the linked worktree, its own row: the Git folder is no checkout.
    EXPECT_EQ(rows(linked), (Rows{{linked.string(), false, "M"}}));
}

TEST_F(GitCommandsTest, FailuresArePlainStrings) {
    fs::create_directories(root_ / "plain");
    const std::string plain = (root_ / "plain").string();
    struct Case {
        std::string command;
        json args;
        std::string message;
    };
    // Each case has a single reason to fail: "../x" is asked of a real repository, and the
    // harmless "x" of a folder without one. The NUL case gives its length of 2, since a string
    // built from the bare literal would end at the NUL and come out empty.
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
        // Both sides are JSON strings, so an error wrapped in an object would fail even if it held
        // the same message.
        EXPECT_EQ(json::parse(answer.json), json(c.message));
    }
    // Not a repository is no failure for the snapshot.
    auto snapshot = call("get_git_status_snapshot_command", {{"projectDirectory", plain}});
    ASSERT_TRUE(snapshot.ok);
    EXPECT_EQ(json::parse(snapshot.json).at("isGitRepo"), false);
    // Arguments the shell cannot decode are refused before any work.
    auto missing_path = call("get_git_file_diff_patch_command", {{"projectDirectory", repo_.string()}});
    EXPECT_FALSE(missing_path.ok);
    // Only the type of the answer is checked here, not the wording of the decoding error.
    EXPECT_TRUE(json::parse(missing_path.json).is_string());
    // The limit is a count, so a negative one is refused rather than taken as no limit.
    auto bad_limit = call("get_git_status_snapshot_command", {{"projectDirectory", repo_.string()}, {"maxLines", -1}});
    EXPECT_FALSE(bad_limit.ok);
}

// What plain git in `repo` answers with the user's global settings files read.
std::string plain_status_with_global_settings(const fs::path& repo) {
    platform::process::Command command("git");
    // When GIT_CONFIG_GLOBAL is set, git reads that file in place of ~/.gitconfig and the XDG one.
    // Removing it from the child's environment brings both back.
    command.arg("-C").arg(repo.string()).arg("status").arg("--porcelain").env_remove("GIT_CONFIG_GLOBAL");
    auto ran = platform::process::run(command, std::chrono::seconds(60));
    EXPECT_TRUE(ran && ran->status.success());
    // Only line ends at the back are dropped, so the result compares with a bare " M data.bin",
    // whose leading space is part of the status.
    std::string out = ran ? ran->stdout_bytes : std::string();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The user's global settings shape the views as they shape git's own
// answers, in a namespace of git's own and under Landlock alone (user
// namespaces switched off): ~/.gitconfig (a link into a dotfiles folder),
// the XDG settings file and a file one of them includes, and the ignore and
// attributes files they name; safe.directory too, for a repository another
// user owns.
TEST_F(GitCommandsTest, TheViewsReadTheUsersGlobalSettingsAsGitDoes) {
    const fs::path home = root_ / "home";
    const fs::path dotfiles = root_ / "dotfiles";
    const fs::path xdg = root_ / "xdg";
    tovalo::testing::ScopedEnv config_home("XDG_CONFIG_HOME", xdg.c_str());
    // The two prefix settings would change the a/ and b/ in front of names in a patch. The check
    // of the binary patch below still expects a/data.bin and b/data.bin, so the views keep the
    // standard form despite them.
    tovalo::testing::write_file(dotfiles / "gitconfig", "[core]\n\tautocrlf = input\n[diff]\n\tnoprefix = true\n\tmnemonicPrefix = true\n"
                                                           "[include]\n\tpath = " +
                                                           (dotfiles / "more.inc").string() + "\n");
    // The ignore file is named only in this included file, so .env is ignored only if the include
    // is followed.
    tovalo::testing::write_file(dotfiles / "more.inc", "[core]\n\texcludesFile = ~/.gitignore_global\n");
    // Creating a link makes no parent folders, so the home folder has to exist by now.
    fs::create_symlink(dotfiles / "gitconfig", home / ".gitconfig");
    tovalo::testing::write_file(home / ".gitignore_global", ".env\n");
    // Only the XDG file names the attributes file, so data.bin is told as binary only if this file
    // is read as well.
    tovalo::testing::write_file(xdg / "git" / "config",
                                "[core]\n\tattributesFile = " + (dotfiles / "attributes").string() + "\n");
    tovalo::testing::write_file(dotfiles / "attributes", "*.bin binary\n");

    // A file with CRLF line ends committed as the user's settings store it,
    // then written again with the same bytes: git compares its content.
    write("crlf.txt", "one\r\ntwo\r\n");
    // The content is plain text, so a verdict of binary can come only from the attributes file,
    // not from a look at the bytes.
    write("data.bin", "text\n");
    // With autocrlf set to input, the CRLF ends are stored as LF. A view that missed the setting
    // would compare CRLF with LF and list crlf.txt as modified.
    git({"-c", "core.autocrlf=input", "add", "-A"});
    git({"commit", "-q", "-m", "c"});
    write("crlf.txt", "one\r\ntwo\r\n");
    // The moved time no longer matches what the index recorded, so git can't take the file as
    // unchanged from its metadata and has to apply the conversion.
    fs::last_write_time(repo_ / "crlf.txt", fs::last_write_time(repo_ / "crlf.txt") + std::chrono::hours(1));
    write("data.bin", "text\nmore\n");
    write(".env", "SECRET=1\n");
    // First proves with git itself that the settings have the intended effect; otherwise the views
    // would be measured against a wrong expectation.
    ASSERT_EQ(plain_status_with_global_settings(repo_), " M data.bin");

    const std::string dir = repo_.string();
    // The repository is the same in both modes, so the cache is cleared on each run: a detail kept
    // from the first mode could otherwise answer in the second. A failed ASSERT leaves this lambda
    // only, not the test.
    const auto views_answer_as_git_do = [&] {
        git_commands::reset_diff_detail_cache_for_tests();
        auto snapshot = call("get_git_status_snapshot_command", {{"projectDirectory", dir}});
        ASSERT_TRUE(snapshot.ok) << snapshot.json;
        const auto lines = json::parse(snapshot.json).at("lines");
        EXPECT_EQ(lines, json::array({" M data.bin"})) << snapshot.json;
        EXPECT_EQ(json::parse(snapshot.json).at("untrackedCount"), 0) << snapshot.json;

        auto detail = call("get_git_diff_detail_command", {{"projectDirectory", dir}});
        ASSERT_TRUE(detail.ok) << detail.json;
        const auto body = json::parse(detail.json);
        EXPECT_EQ(body.at("statusSummary"), " M data.bin") << detail.json;
        ASSERT_EQ(body.at("files").size(), 1u) << detail.json;
        EXPECT_EQ(body.at("files")[0].at("path"), "data.bin");
        EXPECT_EQ(body.at("files")[0].at("binary"), true) << detail.json;

        auto binary = call("get_git_file_diff_patch_command", {{"projectDirectory", dir}, {"path", "data.bin"}});
        ASSERT_TRUE(binary.ok) << binary.json;
        EXPECT_NE(json::parse(binary.json).at("unstagedPatch").get<std::string>().find(
                      "Binary files a/data.bin and b/data.bin differ"),
                  std::string::npos)
            << binary.json;
        // Neither file has a change to show, one being equal after conversion and the other
        // ignored. The two patches joined are empty only if both are.
        for (const std::string path : {"crlf.txt", ".env"}) {
            auto patch = call("get_git_file_diff_patch_command", {{"projectDirectory", dir}, {"path", path}});
            ASSERT_TRUE(patch.ok) << patch.json;
            const auto patches = json::parse(patch.json);
            EXPECT_EQ(patches.at("stagedPatch").get<std::string>() + patches.at("unstagedPatch").get<std::string>(), "")
                << path << ": " << patch.json;
        }
    };
    // The settings files are found by the first view after they change:
    // under Landlock alone first, so that it is the one finding them.
    const auto in_both_modes = [&](const auto& check) {
        for (const bool own_mounts : {false, true}) {
            SCOPED_TRACE(own_mounts ? "in git's own namespace" : "under Landlock alone");
            // The optional keeps the guard alive until the end of the iteration; declared inside
            // the if, it would be gone before the check ran.
            std::optional<platform::process::ScopedNoMountNamespaceForTests> without;
            if (!own_mounts) without.emplace();
            check();
        }
    };
    in_both_modes(views_answer_as_git_do);

    // Another user's repository is one git refuses until the user's
    // settings name it safe.
    for (const auto& entry : fs::recursive_directory_iterator(repo_))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    // The iterator yields what is below the folder but not the folder itself, so its owner is
    // changed separately. Giving files to another user takes privileges, and without them the test
    // stops here.
    ASSERT_EQ(::lchown(repo_.c_str(), 65534, 65534), 0);
    in_both_modes([&] {
        // The detail was answered successfully just before, and a kept copy could hide the
        // refusal.
        git_commands::reset_diff_detail_cache_for_tests();
        auto refused = call("get_git_diff_detail_command", {{"projectDirectory", dir}});
        EXPECT_FALSE(refused.ok);
        EXPECT_NE(refused.json.find("dubious ownership"), std::string::npos) << refused.json;
    });
    // The attributes file is named again beside safe.directory, because the checks that follow
    // still expect data.bin to be binary.
    tovalo::testing::write_file(xdg / "git" / "config", "[core]\n\tattributesFile = " + (dotfiles / "attributes").string() +
                                                           "\n[safe]\n\tdirectory = " + dir + "\n");
    in_both_modes(views_answer_as_git_do);
}

// Settings that change how Git finds renames, which untracked files it
// lists, how it names files in a patch, or that name a file of theirs: every
// view lists, counts and patches as git itself does with them.
TEST_F(GitCommandsTest, EveryViewListsCountsAndPatchesAsGitDoesWithTheUsersSettings) {
    const fs::path home = root_ / "home";
    tovalo::testing::ScopedEnv config_home("XDG_CONFIG_HOME", (home / ".config").c_str());
    // The changes are made once and stay the same for all cases; what varies from one round to the
    // next is the settings.
    tovalo::testing::make_settings_changes(repo_, home);
    const std::string dir = repo_.string();
    for (const auto& settings : tovalo::testing::settings_cases()) {
        SCOPED_TRACE(settings.name);
        tovalo::testing::write_user_settings(home, settings, repo_);
        git_commands::reset_diff_detail_cache_for_tests();
        // The expectations come from plain git under the same settings, so a new case needs no
        // answers written by hand.
        const auto git = tovalo::testing::plain_git_answers(repo_);
        // Every listed file needs its counts, or the sums and the comparison of files below would
        // rest on an incomplete expectation.
        ASSERT_EQ(git.counts.size(), git.listed.size());

        auto snapshot_answer = call("get_git_status_snapshot_command", {{"projectDirectory", dir}});
        ASSERT_TRUE(snapshot_answer.ok) << snapshot_answer.json;
        const json snapshot = json::parse(snapshot_answer.json);
        EXPECT_EQ(snapshot.at("lines"), json(git.lines()));
        // The snapshot gives totals over all files: counts of 2 added, 1 deleted and 0 added, 3
        // deleted would have to come out as 2 and 4.
        std::uint64_t added = 0;
        std::uint64_t deleted = 0;
        for (const auto& [path, count] : git.counts) {
            added += count.first;
            deleted += count.second;
        }
        EXPECT_EQ(snapshot.at("linesAdded"), added) << snapshot_answer.json;
        EXPECT_EQ(snapshot.at("linesDeleted"), deleted) << snapshot_answer.json;

        auto detail_answer = call("get_git_diff_detail_command", {{"projectDirectory", dir}});
        ASSERT_TRUE(detail_answer.ok) << detail_answer.json;
        const json detail = json::parse(detail_answer.json);
        std::string summary;
        for (const auto& line : git.lines()) summary += (summary.empty() ? "" : "\n") + line;
        EXPECT_EQ(detail.at("statusSummary"), summary);
        // Keyed by path, so the order in which the detail lists its files does not matter.
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counted;
        for (const auto& file : detail.at("files"))
            counted[file.at("path")] = {file.at("additions").get<std::uint64_t>(), file.at("deletions").get<std::uint64_t>()};
        EXPECT_EQ(counted, git.counts) << detail_answer.json;

        for (const auto& [path, patches] : git.patches) {
            auto patch_answer = call("get_git_file_diff_patch_command", {{"projectDirectory", dir}, {"path", path}});
            ASSERT_TRUE(patch_answer.ok) << patch_answer.json;
            const json patch = json::parse(patch_answer.json);
            // Staged and unstaged text are compared whole and apart, so a change told on the wrong
            // side fails, as does a header that differs from git's.
            EXPECT_EQ(patch.at("stagedPatch"), patches.first) << path;
            EXPECT_EQ(patch.at("unstagedPatch"), patches.second) << path;
        }
    }
}

} // namespace
} // namespace tovalo::commands::filesystem
