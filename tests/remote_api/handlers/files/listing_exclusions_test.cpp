// Every listing a phone reaches names nothing that a read refuses as
// excluded: on a desktop whose data folder lies in ~/.local/share, a folder
// the desktop knows as a project holding it, the credential folders of the
// home folder and links into them (each shown as a link of its own, never as
// what it leads to).
#include "files_fixture.hpp"

#include "services/skill_registry/registry.hpp"

#include <algorithm>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

class RemoteListingExclusions : public FilesNamespaceTest {
protected:
    void SetUp() override {
        FilesNamespaceTest::SetUp();
        if (HasFatalFailure()) return;
        share_ = home_ / ".local" / "share";
        open_app(share_ / "app.tovalo.preview");
        write_file(dirs().data / "claude" / "accounts" / "a1" / ".credentials.json", "canary");
        write_file(dirs().config / "settings.json", "canary");
        write_file(dirs().cache / "state" / "index.db", "canary");
        write_file(dirs().data / "pasted-images" / "s-1" / "shot.png", "png");
        write_file(share_ / "keyrings" / "login.keyring", "canary");
        write_file(share_ / "other-app" / "notes.txt", "notes");
        write_file(home_ / ".ssh" / "id_ed25519", "canary");
        fs::create_directory_symlink(home_ / ".ssh", share_ / "folder-link");
        fs::create_symlink(home_ / ".ssh" / "id_ed25519", share_ / "key-link");
        fs::create_symlink(share_ / "other-app" / "notes.txt", share_ / "notes-link");
        know(share_);
        know(project_);
    }

    // The names no listing may show, anywhere in its answer.
    static void expect_no_secret(const json& answer, std::string_view what) {
        const std::string text = answer.dump();
        for (std::string_view name : {"canary", "claude", "accounts", "credentials", "settings.json", "state",
                                      "keyrings", "login.keyring", ".ssh", "id_ed25519"})
            EXPECT_EQ(text.find(name), std::string::npos) << name << " in " << what << ": " << text;
    }
    static std::vector<std::string> values(const json& rows, std::string_view key) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.at(std::string(key)));
        std::ranges::sort(out);
        return out;
    }

    fs::path share_;
};

TEST_F(RemoteListingExclusions, TreesOfAFolderHoldingTheDataFolderLeaveOutWhatAReadRefuses) {
    const std::string share = share_.string();
    const std::string data = "app.tovalo.preview/data";
    // Walked as a plain folder, then as a repository no phone's Git view
    // runs on (it holds places a phone may not see): walked the same.
    for (const bool repository : {false, true}) {
        if (repository) init_repository(share_);
        const std::string what = repository ? "repository" : "plain folder";

        const json tree = ask("files.listTree", {{"projectDirectory", share}});
        ASSERT_TRUE(tree.contains("entries")) << tree;
        expect_no_secret(tree, "listTree of a " + what);
        std::vector<std::string> files;
        for (const auto& row : tree["entries"])
            if (row["isDirectory"] == false) files.push_back(row["path"]);
        std::ranges::sort(files);
        std::vector<std::string> expected{data + "/pasted-images/s-1/shot.png", "other-app/notes.txt"};
        EXPECT_EQ(files, expected) << what;

        for (const json& path : {json(""), json(share), json("app.tovalo.preview")}) {
            const json level = ask("files.listDirectoryTree", {{"projectDirectory", share}, {"path", path}});
            ASSERT_TRUE(level.contains("entries")) << path << ": " << level;
            expect_no_secret(level, "listDirectoryTree of " + path.dump() + " in a " + what);
        }
        const json top = ask("files.listDirectoryTree", {{"projectDirectory", share}, {"path", ""}});
        const std::vector<std::string> names{"app.tovalo.preview", "other-app"};
        EXPECT_EQ(values(top["entries"], "name"), names) << what;
        // The data folder itself is refused as a read is; a shared folder in it is not.
        EXPECT_EQ(ask("files.listDirectoryTree", {{"projectDirectory", share}, {"path", data}}),
                  refusal(-32602, kOutside));
        const json shared =
            ask("files.listDirectoryTree", {{"projectDirectory", share}, {"path", data + "/pasted-images"}});
        ASSERT_TRUE(shared.contains("entries")) << shared;
        // Its ancestors' rows, its own and its one level.
        EXPECT_EQ(values(shared["entries"], "name"),
                  (std::vector<std::string>{"app.tovalo.preview", "data", "pasted-images", "s-1"}));
    }
}

TEST_F(RemoteListingExclusions, BrowsingLeavesOutWhatAReadRefuses) {
    for (const fs::path& folder : {home_, share_, share_ / "app.tovalo.preview", home_ / ".local"}) {
        for (std::string_view method : {"files.listDirectory", "files.listFolders"}) {
            const json listed = ask(std::string(method), {{"path", folder.string()}});
            ASSERT_TRUE(listed.contains("currentPath")) << method << " " << folder << ": " << listed;
            expect_no_secret(listed, std::string(method) + " of " + folder.string());
        }
    }
    const json share = ask("files.listDirectory", {{"path", share_.string()}});
    EXPECT_EQ(values(share["entries"], "name"),
              (std::vector<std::string>{"app.tovalo.preview", "folder-link", "key-link", "notes-link", "other-app"}));
    // A link into a credential folder is answered as one to a shared file is.
    for (const auto& row : share["entries"]) {
        if (!row["name"].get<std::string>().ends_with("-link")) continue;
        json same = row;
        same["name"] = "notes-link";
        same["path"] = (share_ / "notes-link").string();
        same["modified"] = nullptr;
        EXPECT_EQ(same, (json{{"fileType", "file"}, {"isBinary", false}, {"isDirectory", false}, {"modified", nullptr},
                              {"name", "notes-link"}, {"path", (share_ / "notes-link").string()}, {"size", nullptr}}))
            << row;
    }
    EXPECT_EQ(values(ask("files.listFolders", {{"path", "~"}})["folders"], "name"),
              (std::vector<std::string>{".local", "work"}));
}

TEST_F(RemoteListingExclusions, AWorktreeInACredentialFolderIsNoWorkspace) {
    write_file(project_ / "a.txt", "a");
    init_repository(project_);
    commit_all(project_);
    git(project_, {"worktree", "add", "-q", "-b", "hidden", (home_ / ".ssh" / "wt").string()});
    git(project_, {"worktree", "add", "-q", "-b", "shown", (outside_ / "wt").string()});
    const json answer = ask("files.listWorkspaces", {{"projectDirectory", project_.string()}});
    ASSERT_TRUE(answer.contains("workspaces")) << answer;
    expect_no_secret(answer, "listWorkspaces");
    EXPECT_EQ(answer["workspaces"].size(), 2u) << answer;

    // A worktree of a repository that lies in a credential folder would name
    // that folder as its project root: it is no repository a phone may view,
    // and the listing names the folder alone.
    const fs::path hidden_main = home_ / ".ssh" / "repo";
    write_file(hidden_main / "a.txt", "a");
    init_repository(hidden_main);
    commit_all(hidden_main);
    const fs::path linked = outside_ / "linked";
    git(hidden_main, {"worktree", "add", "-q", "-b", "linked", linked.string()});
    know(linked);
    const json alone = ask("files.listWorkspaces", {{"projectDirectory", linked.string()}});
    ASSERT_TRUE(alone.contains("workspaces")) << alone;
    expect_no_secret(alone, "listWorkspaces of a worktree of a hidden repository");
    EXPECT_EQ(alone["projectRootDirectory"], linked.string());
    ASSERT_EQ(alone["workspaces"].size(), 1u) << alone;
    EXPECT_EQ(alone["workspaces"][0]["isGitRepo"], false) << alone;
}

// A worktree record of the Git folder whose "gitdir" names any folder: a
// phone's listing names none that is no worktree of the repository, and
// answers alike whether the folder exists or not.
TEST_F(RemoteListingExclusions, AWorktreeRecordNamingAnOutsideFolderTellsNothingOfIt) {
    write_file(project_ / "a.txt", "a");
    init_repository(project_);
    commit_all(project_);
    git(project_, {"worktree", "add", "-q", "-b", "forged", (outside_ / "forged").string()});
    fs::create_directories(outside_ / "existing" / "deep");
    // The listing without the record.
    const json alone = [&] {
        const fs::path record = project_ / ".git" / "worktrees" / "forged";
        fs::rename(record, outside_ / "record");
        const json answer = ask("files.listWorkspaces", {{"projectDirectory", project_.string()}});
        fs::rename(outside_ / "record", record);
        return answer;
    }();
    ASSERT_TRUE(alone.contains("workspaces")) << alone;
    ASSERT_EQ(alone["workspaces"].size(), 1u) << alone;
    const struct {
        std::string name;
        fs::path folder;
    } cases[] = {
        {"a missing folder", outside_ / "missing"},
        {"an existing folder", outside_ / "existing"},
        {"an existing folder's child", outside_ / "existing" / "deep"},
        {"a credential folder", home_ / ".ssh"},
        {"the home folder", home_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(project_ / ".git" / "worktrees" / "forged" / "gitdir", (c.folder / ".git").string() + "\n");
        ASSERT_NE(git(project_, {"worktree", "list", "--porcelain"}).find(c.folder.string()), std::string::npos);
        const json answer = ask("files.listWorkspaces", {{"projectDirectory", project_.string()}});
        EXPECT_EQ(answer, alone) << answer;
        expect_no_secret(answer, c.name);
    }
}

TEST_F(RemoteListingExclusions, ASkillReadThroughALinkIntoAPrivateFolderIsNotListed) {
    const auto skill_text = [](std::string_view slug) {
        return fmt::format("---\nname: {}\ndescription: Does one thing\n---\nBody\n", slug);
    };
    write_file(project_ / ".agents" / "skills" / "plain" / "SKILL.md", skill_text("plain"));
    write_file(home_ / ".claude" / "skills" / "linked" / "SKILL.md", skill_text("linked"));
    fs::create_directory_symlink(home_ / ".claude" / "skills" / "linked", project_ / ".agents" / "skills" / "linked");
    const auto synced =
        services::skill_registry::SkillRegistry().sync_verified_skills(dirs().local_data, project_, std::nullopt);
    ASSERT_TRUE(synced) << synced.error();
    ASSERT_EQ(synced->discovered_count, 2u);
    const json skills = ask("files.listProjectSkills", {{"projectDirectory", project_.string()}});
    ASSERT_TRUE(skills.contains("skills")) << skills;
    EXPECT_EQ(values(skills["skills"], "slug"), std::vector<std::string>{"plain"}) << skills;
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
