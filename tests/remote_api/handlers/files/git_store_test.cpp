// A phone's Git views of a known project that holds a repository in a place
// no phone may see (~/.local/share with its keyrings, ~/.config with gh):
// the project's own Git folder made to read that repository's store, by a
// link, an alternates or grafts file, or by lying in that place itself. The
// kernel grants the whole work tree there, so only the check of the store
// keeps the other repository's files out of the answers.
#include "files_fixture.hpp"

#include "utils/git/repository_store.hpp"
#include "utils/seams/step_hook.hpp"

#include <atomic>
#include <functional>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

constexpr std::string_view kStoreNotViewable = "This folder is not a Git repository that mobile devices may view.";

class RemoteGitStore : public FilesNamespaceTest {
protected:
    // A repository at `place` holding `file` with a canary, its objects packed.
    std::string make_hidden_repository(const fs::path& place, const std::string& file) {
        fs::remove_all(place);
        write_file(place / file, "canary-" + file + "-secret\n");
        init_repository(place);
        commit_all(place);
        git(place, {"repack", "-a", "-d", "-q"});
        return trimmed(git(place, {"rev-parse", "HEAD"}));
    }
    // `project`'s own repository, holding notes.txt only, changed since.
    void make_own_repository(const fs::path& project) {
        fs::remove_all(project / ".git");
        write_file(project / "notes.txt", "notes-v1\n");
        init_repository(project);
        git(project, {"add", "notes.txt"});
        git(project, {"commit", "-q", "-m", "notes"});
        write_file(project / "notes.txt", "notes-v2\n");
    }
    static std::string trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    // Every pack of `theirs` given a second name in `ours`.
    static void hard_link_packs(const fs::path& theirs, const fs::path& ours) {
        for (const auto& entry : fs::directory_iterator(theirs / "objects" / "pack"))
            fs::create_hard_link(entry.path(), ours / "objects" / "pack" / entry.path().filename());
    }
    // What plain git runs in `directory` show, whichever of them succeed.
    static std::string plain_git(const fs::path& directory) {
        std::string out;
        for (std::vector<std::string> args :
             {std::vector<std::string>{"ls-files"}, {"ls-tree", "-r", "--name-only", "HEAD"}, {"log", "--stat", "HEAD"}}) {
            platform::process::Command command("git");
            command.arg("-C").arg(directory.string()).args(std::move(args));
            if (auto ran = platform::process::run(command, std::chrono::seconds(60))) out += ran->stdout_bytes;
        }
        return out;
    }
    // Every Git view a phone reaches on `project`, asking for `file` too.
    std::vector<std::pair<std::string, json>> every_view(const fs::path& project, const std::string& file) {
        const std::string dir = project.string();
        std::vector<std::pair<std::string, json>> answers;
        for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
                 {"files.getGitDiffDetail", {{"projectDirectory", dir}}},
                 {"files.getGitFileDiffPatch", {{"projectDirectory", dir}, {"path", "."}}},
                 {"files.getGitFileDiffPatch", {{"projectDirectory", dir}, {"path", file}}},
                 {"files.listTree", {{"projectDirectory", dir}}},
                 {"files.listDirectoryTree", {{"projectDirectory", dir}, {"path", "."}, {"includeLineCounts", true}}},
                 {"files.listWorkspaces", {{"projectDirectory", dir}}}})
            answers.emplace_back(method + " " + params.dump(), ask(method, params));
        return answers;
    }
};

TEST_F(RemoteGitStore, AStoreLeadingIntoAHiddenRepositoryIsNoRepositoryAPhoneMayView) {
    const fs::path share = home_ / ".local" / "share";
    const fs::path config = home_ / ".config";
    struct Shape {
        std::string name;
        fs::path project;
        std::string hidden;  // the folder below the project no phone may see
        std::string file;    // the hidden repository's file
        // Plants the shape in `ours` (the project's .git) with the hidden
        // repository's Git folder `theirs` and its commit `commit`.
        std::function<void(const fs::path& ours, const fs::path& theirs, const std::string& commit)> plant;
    };
    const auto link = [](const fs::path& ours, const fs::path& theirs, const std::string& name) {
        fs::remove_all(ours / name);
        fs::create_symlink(theirs / name, ours / name);
    };
    const auto point_main_at = [](const fs::path& ours, const std::string& commit) {
        write_file(ours / "refs" / "heads" / "main", commit + "\n");
    };
    const Shape shapes[] = {
        {"objects linked", share, "keyrings", "login.keyring",
         [&](const fs::path& ours, const fs::path& theirs, const std::string& commit) {
             link(ours, theirs, "objects");
             point_main_at(ours, commit);
         }},
        {"refs linked", share, "keyrings", "login.keyring",
         [&](const fs::path& ours, const fs::path& theirs, const std::string&) {
             hard_link_packs(theirs, ours);
             link(ours, theirs, "refs");
         }},
        {"a ref linked", share, "keyrings", "login.keyring",
         [&](const fs::path& ours, const fs::path& theirs, const std::string&) {
             hard_link_packs(theirs, ours);
             fs::remove(ours / "refs" / "heads" / "main");
             fs::create_symlink(theirs / "refs" / "heads" / "main", ours / "refs" / "heads" / "main");
         }},
        {"packed-refs linked", share, "keyrings", "login.keyring",
         [&](const fs::path& ours, const fs::path& theirs, const std::string&) {
             tovalo::testing::run_git(theirs.parent_path(), {"pack-refs", "--all"});
             hard_link_packs(theirs, ours);
             fs::remove(ours / "refs" / "heads" / "main");
             link(ours, theirs, "packed-refs");
         }},
        {"index linked", share, "keyrings", "login.keyring",
         [&](const fs::path& ours, const fs::path& theirs, const std::string&) {
             hard_link_packs(theirs, ours);
             link(ours, theirs, "index");
         }},
        {"index hard-linked", share, "keyrings", "login.keyring",
         [&](const fs::path& ours, const fs::path& theirs, const std::string&) {
             hard_link_packs(theirs, ours);
             fs::remove(ours / "index");
             fs::create_hard_link(theirs / "index", ours / "index");
         }},
        {"alternates naming it", share, "keyrings", "login.keyring",
         [&](const fs::path& ours, const fs::path& theirs, const std::string& commit) {
             write_file(ours / "objects" / "info" / "alternates", (theirs / "objects").string() + "\n");
             point_main_at(ours, commit);
         }},
        {"grafts onto it", share, "keyrings", "login.keyring",
         [&](const fs::path& ours, const fs::path& theirs, const std::string& commit) {
             hard_link_packs(theirs, ours);
             const std::string head = trimmed(tovalo::testing::run_git(ours.parent_path(), {"rev-parse", "HEAD"}));
             write_file(ours / "info" / "grafts", head + " " + commit + "\n");
         }},
        {"the Git folder in keyrings", share, "keyrings", "login.keyring",
         [&](const fs::path& ours, const fs::path&, const std::string&) {
             fs::remove_all(ours);
             write_file(ours, "gitdir: keyrings/.git\n");
         }},
        {"the Git folder in gh", config, "gh", "hosts.yml",
         [&](const fs::path& ours, const fs::path&, const std::string&) {
             fs::remove_all(ours);
             write_file(ours, "gitdir: gh/.git\n");
         }},
    };
    know(share);
    know(config);
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const fs::path hidden = shape.project / shape.hidden;
        const std::string commit = make_hidden_repository(hidden, shape.file);
        make_own_repository(shape.project);
        shape.plant(shape.project / ".git", hidden / ".git", commit);
        // Git itself shows the hidden repository's file at the project's top.
        ASSERT_NE(plain_git(shape.project).find(shape.file), std::string::npos);

        const json refused = refusal(-32602, kStoreNotViewable);
        for (const auto& [asked, answer] : every_view(shape.project, shape.file)) {
            const std::string text = answer.dump();
            EXPECT_EQ(text.find("canary"), std::string::npos) << asked << ": " << text;
            EXPECT_EQ(text.find(shape.file), std::string::npos) << asked << ": " << text;
            if (asked.starts_with("files.getGit")) EXPECT_EQ(answer, refused) << asked;
        }
        fs::remove_all(shape.project / ".git");
    }
}

TEST_F(RemoteGitStore, AnOrdinaryStoreStaysViewable) {
    // A local clone hard-links its objects, and a linked hooks folder runs nothing.
    const fs::path origin = outside_ / "origin";
    write_file(origin / "notes.txt", "notes-v1\n");
    init_repository(origin);
    commit_all(origin);
    const fs::path clone = home_ / "work" / "clone";
    tovalo::testing::run_git(home_ / "work", {"clone", "-q", origin.string(), clone.string()});
    fs::remove_all(clone / ".git" / "hooks");
    fs::create_symlink(outside_, clone / ".git" / "hooks");
    know(clone);
    write_file(clone / "notes.txt", "notes-v1\nnotes-v2\n");
    const json patch = ask("files.getGitFileDiffPatch", {{"projectDirectory", clone.string()}, {"path", "."}});
    EXPECT_NE(patch.dump().find("+notes-v2"), std::string::npos) << patch;
}

TEST_F(RemoteGitStore, ALinkPutInAfterThePinDropsWhatTheRunRead) {
    const fs::path share = home_ / ".local" / "share";
    const fs::path theirs = share / "keyrings" / ".git";
    make_hidden_repository(share / "keyrings", "login.keyring");
    make_own_repository(share);
    hard_link_packs(theirs, share / ".git");
    know(share);
    // Between the check and git's run, the index becomes the hidden repository's.
    std::atomic<bool> planted = false;
    utils::seams::ScopedStepHookForTests hook([&](std::string_view step) {
        if (step != "git view: repository pinned" || planted.exchange(true)) return;
        fs::remove(share / ".git" / "index");
        fs::create_symlink(theirs / "index", share / ".git" / "index");
    });
    for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
             {"files.getGitDiffDetail", {{"projectDirectory", share.string()}}},
             {"files.getGitFileDiffPatch", {{"projectDirectory", share.string()}, {"path", "."}}}}) {
        SCOPED_TRACE(method);
        planted = false;
        fs::remove(share / ".git" / "index");
        git(share, {"reset", "-q"});
        const json answer = ask(method, params);
        ASSERT_TRUE(planted);
        const std::string text = answer.dump();
        EXPECT_EQ(text.find("login.keyring"), std::string::npos) << text;
        EXPECT_EQ(text.find("canary"), std::string::npos) << text;
        EXPECT_NE(text.find(kStoreNotViewable), std::string::npos) << text;
    }
}

TEST_F(RemoteGitStore, AStoreWithMoreEntriesThanTheCheckLooksAtIsRefusedNamingTheBound) {
    make_own_repository(project_);
    const json patch_params = {{"projectDirectory", project_.string()}, {"path", "."}};
    ASSERT_NE(ask("files.getGitFileDiffPatch", patch_params).dump().find("+notes-v2"), std::string::npos);
    // A fresh repository's Git folder holds some tens of entries.
    utils::git::ScopedRepositoryStoreBoundForTests bound(12);
    const json refused = refusal(
        -32602, "This folder is not a Git repository that mobile devices may view. Its Git folder holds more than 12 "
                "entries to check.");
    EXPECT_EQ(ask("files.getGitDiffDetail", {{"projectDirectory", project_.string()}}), refused);
    EXPECT_EQ(ask("files.getGitFileDiffPatch", patch_params), refused);
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
