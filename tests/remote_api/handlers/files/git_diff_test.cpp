// A project's Git changes through the remote API, on real repositories.
#include "files_fixture.hpp"

#include "commands/filesystem/git/changed_names.hpp"
#include "commands/filesystem/git/settings_cases.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

class RemoteGitDiffs : public FilesNamespaceTest {
protected:
    void SetUp() override {
        FilesNamespaceTest::SetUp();
        if (HasFatalFailure()) return;
        write_file(project_ / "tracked.txt", "one\n");
        init_repository(project_);
        commit_all(project_);
    }
    json patch(json params) {
        params["projectDirectory"] = project_.string();
        return ask("files.getGitFileDiffPatch", std::move(params));
    }
    std::vector<fs::path> empty_sources() const {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root_ / "sys", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with("tovalo-empty-diff-source-")) found.push_back(it->path());
        return found;
    }
};

TEST_F(RemoteGitDiffs, APatchShowsNothingAReadWouldNotReach) {
    // Dotfiles kept in Git, a folder the desktop knows as a project, holding
    // credential places: no repository a phone's Git views run on, whatever
    // path a patch names.
    const fs::path dotfiles = home_ / ".config";
    write_file(dotfiles / "tool" / "settings.json", "{}\n");
    write_file(dotfiles / "gh" / "hosts.yml", "token: gh-secret\n");
    write_file(dotfiles / "gcloud" / "credentials.db", "gcloud-secret\n");
    write_file(outside_ / "notes.txt", "outside-secret\n");
    init_repository(dotfiles);
    know(dotfiles);
    const auto patch_of = [&](std::string path) {
        return ask("files.getGitFileDiffPatch", {{"projectDirectory", dotfiles.string()}, {"path", std::move(path)}});
    };
    const json not_viewable = refusal(-32602, "This folder is not a Git repository that mobile devices may view.");
    for (const std::string path : {"tool/settings.json", "gh/hosts.yml", "gcloud/credentials.db"})
        EXPECT_EQ(patch_of(path), not_viewable) << path;

    // Committed, then changed or deleted.
    commit_all(dotfiles);
    write_file(dotfiles / "gh" / "hosts.yml", "token: changed\n");
    fs::remove(dotfiles / "gcloud" / "credentials.db");
    for (const std::string path : {"gh/hosts.yml", "gcloud/credentials.db"}) EXPECT_EQ(patch_of(path), not_viewable) << path;
    // A link of the project to a file outside shows nothing of it either.
    fs::create_symlink(outside_ / "notes.txt", project_ / "notes.txt");
    EXPECT_EQ(patch({{"path", "notes.txt"}}), refusal(-32602, kOutside));
}

TEST_F(RemoteGitDiffs, AProjectHoldingPlacesAReadRefusesHasNoPhoneGitView) {
    // Dotfiles kept in Git, a folder the desktop knows as a project, with
    // credential folders inside it: staged, unstaged and untracked changes.
    const fs::path dotfiles = home_ / ".config";
    const std::vector<std::string> secrets{"gh/hosts.yml", "gcloud/credentials.db",
                                           "Code/User/globalStorage/state.vscdb"};
    write_file(dotfiles / "tool" / "settings.json", "tool-v1\n");
    for (const auto& secret : secrets) write_file(dotfiles / secret, "canary-committed\n");
    init_repository(dotfiles);
    commit_all(dotfiles);
    know(dotfiles);
    write_file(dotfiles / "tool" / "settings.json", "tool-v2\n");
    write_file(dotfiles / "tool" / "new.txt", "tool-new\n");
    for (const auto& secret : secrets) write_file(dotfiles / secret, "canary-unstaged\n");
    write_file(dotfiles / "gcloud" / "credentials.db", "canary-staged\n");
    git(dotfiles, {"add", "gcloud/credentials.db"});
    write_file(dotfiles / "gh" / "new-token.yml", "canary-untracked\n");

    // The application's own folders, in a project that holds them.
    const fs::path app_folder = home_ / "app";
    write_file(dirs().config / "settings.json", "canary-app-config\n");
    write_file(dirs().data / "state.json", "canary-app-data\n");
    write_file(app_folder / "notes.txt", "notes-v1\n");
    init_repository(app_folder);
    commit_all(app_folder);
    know(app_folder);
    write_file(dirs().config / "settings.json", "canary-app-config-changed\n");
    write_file(dirs().data / "state.json", "canary-app-data-changed\n");
    write_file(app_folder / "notes.txt", "notes-v2\n");

    // Neither is a repository a phone's Git views run on: the kernel's grant
    // would be the whole work tree, those places with it.
    const json not_viewable = refusal(-32602, "This folder is not a Git repository that mobile devices may view.");
    for (const fs::path& project : {dotfiles, app_folder}) {
        for (const std::string path : {".", "./", "tool/.."})
            EXPECT_EQ(ask("files.getGitFileDiffPatch", {{"projectDirectory", project.string()}, {"path", path}}),
                      not_viewable)
                << project << " " << path;
        EXPECT_EQ(ask("files.getGitDiffDetail", {{"projectDirectory", project.string()}}), not_viewable) << project;
    }
}

TEST_F(RemoteGitDiffs, TheDetailIsTheSharedChangeSummary) {
    write_file(project_ / "tracked.txt", "one\ntwo\n");
    const json answer = ask("files.getGitDiffDetail", {{"projectDirectory", project_.string()}});
    ASSERT_TRUE(answer.contains("detail")) << answer;
    EXPECT_EQ(answer["detail"]["branch"], "main");
    EXPECT_EQ(answer["detail"]["totalFiles"], 1);
    EXPECT_EQ(answer["detail"]["files"][0]["path"], "tracked.txt");
    EXPECT_EQ(answer["detail"]["files"][0]["additions"], 1);
}

// The user's global ignore file, named in ~/.gitconfig (a link into a
// dotfiles folder), hides what it ignores from a phone as from git; the
// settings files themselves are read by git alone.
TEST_F(RemoteGitDiffs, TheUsersGlobalSettingsHideWhatTheyIgnore) {
    const fs::path dotfiles = outside_ / "dotfiles";
    tovalo::testing::ScopedEnv config_home("XDG_CONFIG_HOME", (outside_ / "xdg").c_str());
    write_file(dotfiles / "gitconfig", "# canary-of-the-settings\n[include]\n\tpath = " + (dotfiles / "more.inc").string() + "\n");
    write_file(dotfiles / "more.inc", "# canary-of-the-include\n[core]\n\texcludesFile = ~/.gitignore_global\n");
    fs::create_symlink(dotfiles / "gitconfig", home_ / ".gitconfig");
    write_file(home_ / ".gitignore_global", "# canary-of-the-ignores\n.env\n");
    write_file(project_ / ".env", "TOKEN=canary-of-the-env\n");
    write_file(project_ / "tracked.txt", "one\ntwo\n");

    const json detail = ask("files.getGitDiffDetail", {{"projectDirectory", project_.string()}});
    ASSERT_TRUE(detail.contains("detail")) << detail;
    ASSERT_EQ(detail["detail"]["files"].size(), 1u) << detail;
    EXPECT_EQ(detail["detail"]["files"][0]["path"], "tracked.txt") << detail;
    std::string answers = detail.dump();
    for (const std::string path : {".env", ".", "tracked.txt"}) answers += patch({{"path", path}}).dump();
    EXPECT_NE(answers.find("+two"), std::string::npos) << answers;
    EXPECT_EQ(answers.find("canary"), std::string::npos) << answers;
}

// Settings that change how Git finds renames, which untracked files it
// lists, how it names files in a patch, or that name a file of theirs: a
// phone's detail and patches list, count and patch as git itself does.
TEST_F(RemoteGitDiffs, TheViewsListCountAndPatchAsGitDoesWithTheUsersSettings) {
    tovalo::testing::ScopedEnv config_home("XDG_CONFIG_HOME", (home_ / ".config").c_str());
    fs::remove_all(project_);
    fs::create_directories(project_);
    init_repository(project_);
    tovalo::testing::make_settings_changes(project_, home_);
    for (const auto& settings : tovalo::testing::settings_cases()) {
        SCOPED_TRACE(settings.name);
        tovalo::testing::write_user_settings(home_, settings, project_);
        const auto git = tovalo::testing::plain_git_answers(project_);
        ASSERT_EQ(git.counts.size(), git.listed.size());

        const json answer = ask("files.getGitDiffDetail", {{"projectDirectory", project_.string()}});
        ASSERT_TRUE(answer.contains("detail")) << answer;
        std::string summary;
        for (const auto& line : git.lines()) summary += (summary.empty() ? "" : "\n") + line;
        EXPECT_EQ(answer["detail"]["statusSummary"], summary);
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counted;
        for (const auto& file : answer["detail"]["files"])
            counted[file.at("path")] = {file.at("additions").get<std::uint64_t>(), file.at("deletions").get<std::uint64_t>()};
        EXPECT_EQ(counted, git.counts) << answer;

        for (const auto& [path, patches] : git.patches) {
            const json shown = patch({{"path", path}});
            ASSERT_TRUE(shown.contains("patch")) << shown;
            EXPECT_EQ(shown["patch"]["stagedPatch"], patches.first) << path;
            EXPECT_EQ(shown["patch"]["unstagedPatch"], patches.second) << path;
        }
    }
}

TEST_F(RemoteGitDiffs, PatchesShowStagedUnstagedAndUntrackedChanges) {
    EXPECT_EQ(patch({{"path", "tracked.txt"}}),
              json({{"patch", {{"path", "tracked.txt"}, {"stagedPatch", ""}, {"unstagedPatch", ""}, {"truncated", false}}}}));

    write_file(project_ / "sub" / "new.txt", "fresh\n");
    const json untracked = patch({{"path", "sub/new.txt"}})["patch"];
    EXPECT_EQ(untracked["path"], "sub/new.txt");
    EXPECT_NE(untracked["unstagedPatch"].get<std::string>().find("+fresh"), std::string::npos) << untracked;
    // Named as Git names a new file: no temporary file's path or process id.
    EXPECT_EQ(untracked["unstagedPatch"].get<std::string>().rfind(
                  "diff --git a/sub/new.txt b/sub/new.txt\nnew file mode 100644\n", 0),
              0u)
        << untracked;
    EXPECT_NE(untracked["unstagedPatch"].get<std::string>().find("\n--- /dev/null\n+++ b/sub/new.txt\n"),
              std::string::npos)
        << untracked;
    EXPECT_EQ(untracked["stagedPatch"], "");
    EXPECT_EQ(empty_sources(), std::vector<fs::path>());

    write_file(project_ / "tracked.txt", "one\nstaged\n");
    git(project_, {"add", "tracked.txt"});
    const json staged = patch({{"path", "tracked.txt"}})["patch"];
    EXPECT_EQ(staged["unstagedPatch"], "");
    EXPECT_NE(staged["stagedPatch"].get<std::string>().find("+staged"), std::string::npos) << staged;
}

// Names Git quotes in its line forms are listed once each as they are, and
// the patch asked by the name the detail gives is that file's.
TEST_F(RemoteGitDiffs, EveryChangedFileIsListedOnceUnderItsOwnName) {
    fs::remove(project_ / "tracked.txt");
    commit_all(project_);
    tovalo::testing::make_changed_names(project_);
    const auto names = tovalo::testing::changed_names();

    const json answer = ask("files.getGitDiffDetail", {{"projectDirectory", project_.string()}});
    ASSERT_TRUE(answer.contains("detail")) << answer;
    const json& files = answer["detail"]["files"];
    ASSERT_EQ(files.size(), names.size()) << files.dump(1);
    for (const auto& name : names) {
        SCOPED_TRACE(name.path);
        const json* listed = tovalo::testing::listed_once(files, name);
        ASSERT_NE(listed, nullptr);
        const json shown = patch({{"path", listed->at("path")}});
        ASSERT_TRUE(shown.contains("patch")) << shown;
        EXPECT_EQ(shown["patch"]["path"], name.path);
        tovalo::testing::expect_patches_of(name, shown["patch"]["stagedPatch"].get<std::string>(),
                                           shown["patch"]["unstagedPatch"].get<std::string>());
    }
}

TEST_F(RemoteGitDiffs, TheByteLimitIsClampedAndCutPatchesSayItOnce) {
    std::string lines;
    for (int i = 0; i < 40'000; ++i) lines += fmt::format("line {}\n", i);
    write_file(project_ / "tracked.txt", lines);
    const std::string notice = "\n\n# Diff output truncated for performance. Narrow to smaller file/hunks for full view.\n";
    const auto cut_size = [&](json max_bytes) {
        json params = {{"path", "tracked.txt"}};
        if (!max_bytes.is_null()) params["maxBytes"] = max_bytes;
        const json answer = patch(params)["patch"];
        const std::string text = answer["unstagedPatch"];
        if (answer["truncated"] != true || !text.ends_with(notice)) return std::string::npos;
        return text.size() - notice.size();
    };
    EXPECT_EQ(cut_size(0), 20'000u);
    EXPECT_EQ(cut_size(20'000), 20'000u);
    EXPECT_EQ(cut_size(20'001), 20'001u);
    EXPECT_EQ(cut_size(nullptr), 450'000u);
    // Larger than the patch itself once clamped to 2,000,000: nothing is cut.
    EXPECT_EQ(cut_size(5'000'000), std::string::npos);
}

TEST_F(RemoteGitDiffs, PathsStayRelativeAndTheProjectMustBeARepository) {
    EXPECT_EQ(patch({{"path", "../x"}}), refusal(-32603, "Path must not contain traversal components (..)"));
    EXPECT_EQ(patch({{"path", "/etc/hostname"}}), refusal(-32603, "Path must be relative to project directory"));
    const fs::path plain = outside_ / "plain";
    fs::create_directories(plain);
    know(plain);
    EXPECT_EQ(ask("files.getGitFileDiffPatch", {{"projectDirectory", plain.string()}, {"path", "a.txt"}}),
              refusal(-32603, "Not a git repository"));
    EXPECT_EQ(ask("files.getGitDiffDetail", {{"projectDirectory", (outside_ / "unknown").string()}}), refusal(-32602, kUnknown));
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
