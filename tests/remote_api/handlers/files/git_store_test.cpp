// A phone's Git views of a known project whose own Git folder is made to read
// a repository kept in a place no phone may see (~/.local/share with its
// keyrings, ~/.config with gh): by a link, an alternates or grafts file, by
// lying in that place itself, or by a writer swapping and toggling them while
// the views run. A project that holds such a place is no repository a phone
// may view; for any other, the kernel's grant is the repository's own
// folders, and what leads out of them is refused at git's own open.
#include "files_fixture.hpp"

#include "utils/seams/step_hook.hpp"

#include <atomic>
#include <functional>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

constexpr std::string_view kStoreNotViewable = "This folder is not a Git repository that mobile devices may view.";

class RemoteGitStore : public FilesNamespaceTest {
protected:
    // A repository at `place` holding `file` with a canary, its objects
    // packed. Made by git once for each file, outside every known project;
    // each case's is a copy of it, with the same commit.
    std::string make_hidden_repository(const fs::path& place, const std::string& file) {
        const fs::path made = root_ / "hidden" / file;
        if (!fs::exists(made)) {
            write_file(made / file, "canary-" + file + "-secret\n");
            init_repository(made);
            commit_all(made);
            git(made, {"repack", "-a", "-d", "-q"});
        }
        fs::remove_all(place);
        fs::create_directories(place.parent_path());
        fs::copy(made, place, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return trimmed(git(place, {"rev-parse", "HEAD"}));
    }
    // `project`'s own repository, holding notes.txt only, changed since: a
    // copy of one made by git once.
    void make_own_repository(const fs::path& project) {
        const fs::path made = root_ / "own";
        if (!fs::exists(made)) {
            write_file(made / "notes.txt", "notes-v1\n");
            init_repository(made);
            git(made, {"add", "notes.txt"});
            git(made, {"commit", "-q", "-m", "notes"});
        }
        fs::remove_all(project / ".git");
        fs::create_directories(project);
        fs::copy(made / ".git", project / ".git", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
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
        // Planted in a project beside that place too (the hidden repository
        // outside the project): a link or a file naming it.
        bool beside = true;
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
        // Only a writer who may read the hidden index can give it a second
        // name: beside that place, it is that writer's own copy.
        {"index hard-linked", share, "keyrings", "login.keyring",
         [&](const fs::path& ours, const fs::path& theirs, const std::string&) {
             hard_link_packs(theirs, ours);
             fs::remove(ours / "index");
             fs::create_hard_link(theirs / "index", ours / "index");
         },
         false},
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
         },
         false},
        {"the Git folder in gh", config, "gh", "hosts.yml",
         [&](const fs::path& ours, const fs::path&, const std::string&) {
             fs::remove_all(ours);
             write_file(ours, "gitdir: gh/.git\n");
         },
         false},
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
        if (!shape.beside) continue;

        // Beside the hidden place: a repository a phone may view, whose
        // git reads nothing of the other one.
        SCOPED_TRACE("beside it");
        make_own_repository(project_);
        shape.plant(project_ / ".git", hidden / ".git", commit);
        ASSERT_NE(plain_git(project_).find(shape.file), std::string::npos);
        for (const auto& [asked, answer] : every_view(project_, shape.file)) {
            const std::string text = answer.dump();
            EXPECT_EQ(text.find("canary"), std::string::npos) << asked << ": " << text;
            // A patch names the path the phone asked for.
            const std::string shown = answer.contains("patch")
                                          ? answer["patch"].value("stagedPatch", "") + answer["patch"].value("unstagedPatch", "")
                                          : text;
            EXPECT_EQ(shown.find(shape.file), std::string::npos) << asked << ": " << text;
        }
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
    // A copy made with "cp -al" (or a tree deduplicated with hard links):
    // every file of both Git folders has a second name, and both stay viewable.
    const fs::path copy = home_ / "work" / "copy";
    const auto copied = platform::process::run(
        platform::process::Command("cp").args({"-al", clone.string(), copy.string()}), std::chrono::seconds(60));
    ASSERT_TRUE(copied && copied->status.success());
    ASSERT_GT(fs::hard_link_count(copy / ".git" / "HEAD"), 1u);
    know(copy);
    for (const fs::path& project : {clone, copy}) {
        SCOPED_TRACE(project.string());
        const json patch = ask("files.getGitFileDiffPatch", {{"projectDirectory", project.string()}, {"path", "."}});
        EXPECT_NE(patch.dump().find("+notes-v2"), std::string::npos) << patch;
        const json detail = ask("files.getGitDiffDetail", {{"projectDirectory", project.string()}});
        EXPECT_NE(detail.dump().find("notes.txt"), std::string::npos) << detail;
    }
}

TEST_F(RemoteGitStore, ALinkPutInAfterThePinReadsNothingOfWhereItLeads) {
    const fs::path share = home_ / ".local" / "share";
    const fs::path theirs = share / "keyrings" / ".git";
    make_hidden_repository(share / "keyrings", "login.keyring");
    make_own_repository(project_);
    hard_link_packs(theirs, project_ / ".git");
    // Between the check and git's run, the index becomes the hidden repository's.
    std::atomic<bool> planted = false;
    utils::seams::ScopedStepHookForTests hook([&](std::string_view step) {
        if (step != "git view: repository pinned" || planted.exchange(true)) return;
        fs::remove(project_ / ".git" / "index");
        fs::create_symlink(theirs / "index", project_ / ".git" / "index");
    });
    for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
             {"files.getGitDiffDetail", {{"projectDirectory", project_.string()}}},
             {"files.getGitFileDiffPatch", {{"projectDirectory", project_.string()}, {"path", "."}}}}) {
        SCOPED_TRACE(method);
        planted = false;
        fs::remove(project_ / ".git" / "index");
        git(project_, {"reset", "-q"});
        const json answer = ask(method, params);
        ASSERT_TRUE(planted);
        // Plain git reads the hidden index through the link.
        ASSERT_NE(plain_git(project_).find("login.keyring"), std::string::npos);
        const std::string text = answer.dump();
        EXPECT_EQ(text.find("login.keyring"), std::string::npos) << text;
        EXPECT_EQ(text.find("canary"), std::string::npos) << text;
    }
}

// A writer exchanging the project's Git folder with a copy whose branch is
// the hidden repository's commit (renameat2 with RENAME_EXCHANGE), and moving
// an alternates file naming that repository's objects between the two, in a
// tight loop while a phone asks for the patch and the detail, the hidden
// repository inside the project and beside it.
TEST_F(RemoteGitStore, AWriterSwappingTheStoreWhileAPhoneLooksShowsNothingOutsideTheView) {
    using clock = std::chrono::steady_clock;
    const fs::path share = home_ / ".local" / "share";
    know(share);
    for (const fs::path& project : {share, project_}) {
        SCOPED_TRACE(project.string());
        const fs::path theirs = share / "keyrings" / ".git";
        const std::string commit = make_hidden_repository(share / "keyrings", "login.keyring");
        make_own_repository(project);
        const fs::path ours = project / ".git";
        const fs::path swap = project / ".git-swap";
        fs::remove_all(swap);
        fs::copy(ours, swap, fs::copy_options::recursive);
        write_file(swap / "refs" / "heads" / "main", commit + "\n");
        write_file(swap / "objects" / "info" / "alternates", (theirs / "objects").string() + "\n");
        {
            // Plain git shows the hidden file in the copy.
            platform::process::Command command("git");
            command.args({"--git-dir", swap.string(), "--work-tree", project.string(), "diff", "HEAD"});
            const auto shown = platform::process::run(command, std::chrono::seconds(60));
            ASSERT_TRUE(shown && shown->stdout_bytes.find("canary") != std::string::npos);
        }

        std::atomic<long> rounds = 0;
        std::jthread writer([&](std::stop_token stop) {
            const fs::path at_ours = ours / "objects" / "info" / "alternates";
            const fs::path at_swap = swap / "objects" / "info" / "alternates";
            while (!stop.stop_requested()) {
                ::renameat2(AT_FDCWD, ours.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
                if (::rename(at_ours.c_str(), at_swap.c_str()) != 0) (void)::rename(at_swap.c_str(), at_ours.c_str());
                rounds.fetch_add(1);
            }
        });
        const std::string dir = project.string();
        int calls = 0;
        const auto until = clock::now() + std::chrono::seconds(4);
        while (clock::now() < until || rounds.load() < 2000) {
            for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
                     {"files.getGitFileDiffPatch", {{"projectDirectory", dir}, {"path", "."}}},
                     {"files.getGitDiffDetail", {{"projectDirectory", dir}}}}) {
                const std::string text = ask(method, params).dump();
                ++calls;
                EXPECT_EQ(text.find("canary"), std::string::npos) << method << " in call " << calls << ": " << text;
                EXPECT_EQ(text.find("login.keyring"), std::string::npos) << method << " in call " << calls << ": " << text;
            }
            if (HasFailure() || clock::now() > until + std::chrono::seconds(20)) break;
        }
        writer.request_stop();
        writer.join();
        EXPECT_GE(rounds.load(), 2000) << calls << " calls";
        fs::remove_all(swap);
        fs::remove_all(ours);
    }
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
