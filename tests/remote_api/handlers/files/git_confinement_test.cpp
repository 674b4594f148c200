// What a phone's Git views run and where: no program a repository's or the
// user's settings name, nothing of a submodule, and no repository whose
// ".git" leads out of the known project.
#include "files_fixture.hpp"

#include "utils/git/view_command_seams.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

// Compared whole, together with the code -32602, so a change to either in the answer fails the
// comparison.
constexpr std::string_view kNotViewable = "This folder is not a Git repository that mobile devices may view.";

// Proves that something did not run by the trace it would have left: each planted program writes a
// file named after itself into canaries_, and an empty folder after the views means none of them
// ran.
class RemoteGitConfinement : public FilesNamespaceTest {
protected:
    // An executable script at `path` that appends a line to the canary file
    // `name` in canaries_ whenever it runs, then runs `rest`.
    fs::path canary_script(std::string_view name, std::string_view rest) {
        const fs::path path = outside_ / "bin" / name;
        // The shell creates the canary file on the first append but not its folder, so a case that
        // plants scripts must create canaries_ first. `rest` decides what Git gets back: "cat"
        // passes a filter's input through unchanged, so a filter that does run alters nothing but
        // the canary.
        write_file(path, fmt::format("#!/bin/sh\necho ran >> '{}'\n{}\n", (canaries_ / name).string(), rest));
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    std::vector<std::string> canaries_found() const {
        std::vector<std::string> found;
        std::error_code ec;
        // A folder that cannot be opened ends the loop through `ec` and gives an empty list, the
        // same as a folder without canaries. That is why the cases that rely on this list create
        // the folder themselves.
        for (fs::directory_iterator it(canaries_, ec), end; !ec && it != end; it.increment(ec))
            found.push_back(it->path().filename().string());
        // Directory order is unspecified; sorting keeps comparisons and failure output stable.
        std::ranges::sort(found);
        return found;
    }
    // Every Git view a phone reaches, on `project`: their answers, as text.
    std::string every_view(const fs::path& project) {
        const std::string dir = project.string();
        // A refused view is part of the text too, as ask() turns an error into JSON with its code
        // and message. A path the project lacks therefore does not stop the round, and callers
        // search the whole text for what must or must not appear.
        std::string answers;
        for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
                 {"files.getGitDiffDetail", {{"projectDirectory", dir}}},
                 {"files.getGitFileDiffPatch", {{"projectDirectory", dir}, {"path", "."}}},
                 {"files.getGitFileDiffPatch", {{"projectDirectory", dir}, {"path", "tracked.txt"}}},
                 {"files.getGitFileDiffPatch", {{"projectDirectory", dir}, {"path", "data.dat"}}},
                 {"files.listTree", {{"projectDirectory", dir}}},
                 {"files.listDirectoryTree", {{"projectDirectory", dir}, {"path", "."}, {"includeLineCounts", true}}},
                 {"files.listDirectoryTree", {{"projectDirectory", dir}, {"path", dir}}},
                 {"files.listWorkspaces", {{"projectDirectory", dir}}}})
            answers += method + ": " + ask(method, params).dump() + "\n";
        return answers;
    }

    void SetUp() override {
        FilesNamespaceTest::SetUp();
        // Names the folder without making it; the cases that plant scripts do that.
        canaries_ = root_ / "canaries";
    }

    fs::path canaries_;
};

// What plain git runs in `directory` list, whichever of them succeed.
std::string plain_git_listing(const fs::path& directory) {
    // Three sources, as a foreign repository can show through any one of them: ls-files reads the
    // index, ls-tree the commit at HEAD, and status the working tree with its untracked files.
    // Exit codes are not looked at, since a repository without a commit makes ls-tree fail while
    // the others still list.
    std::string out;
    for (std::vector<std::string> args : {std::vector<std::string>{"ls-files"}, {"ls-tree", "-r", "--name-only", "HEAD"},
                                          {"status", "--porcelain", "--untracked-files=all"}}) {
        platform::process::Command command("git");
        command.arg("-C").arg(directory.string()).args(std::move(args));
        if (auto ran = platform::process::run(command, std::chrono::seconds(60))) out += ran->stdout_bytes;
    }
    return out;
}

// Runs the views first and plain git second, on one set of planted settings. The order matters:
// the plain runs leave canaries of their own, so the check for an empty folder has to come before
// them.
TEST_F(RemoteGitConfinement, NoSettingOfTheRepositoryOrTheUserRunsAProgram) {
    fs::create_directories(canaries_);
    write_file(project_ / "tracked.txt", "one\n");
    write_file(project_ / "data.dat", "data\n");
    write_file(project_ / "x.eq", "eq\n");
    write_file(project_ / "y.gl", "gl\n");
    // One driver for each way a filter can be configured: a clean command, a long-running process,
    // a driver name with an equals sign, and a driver defined in the user's file.
    write_file(project_ / ".gitattributes",
               "*.txt diff=conv filter=clean\n*.dat filter=proc\n*.eq filter=a=b\n*.gl filter=global\n");
    // Committed before any program is configured, because "git add" runs clean filters and would
    // leave canaries before the first view.
    init_repository(project_);
    commit_all(project_);

    // What an agent working in the project could write into its .git/config,
    // and an external diff and a filter in the user's own settings file,
    // which the views read.
    git(project_, {"config", "core.fsmonitor", canary_script("fsmonitor", "exit 0").string()});
    git(project_, {"config", "diff.conv.textconv", canary_script("textconv", "cat \"$1\"").string()});
    git(project_, {"config", "filter.clean.clean", canary_script("clean", "cat").string()});
    git(project_, {"config", "filter.clean.smudge", canary_script("smudge", "cat").string()});
    // Fails at once when started. The filter is not marked as required, so Git carries on with the
    // unfiltered content.
    git(project_, {"config", "filter.proc.process", canary_script("process", "exit 1").string()});
    // "git -c" splits its argument at the first equals sign, so "filter.a=b.clean=" given that way
    // would set "filter.a" and leave this driver in force. A view has to switch it off by other
    // means.
    git(project_, {"config", "filter.a=b.clean", canary_script("clean-named-with-equals", "cat").string()});
    const fs::path user_config = home_ / ".gitconfig";
    write_file(user_config, fmt::format("[diff]\n\texternal = {}\n[filter \"global\"]\n\tclean = {}\n",
                                        canary_script("external", "exit 0").string(),
                                        canary_script("global-clean", "cat").string()));
    // Read by the plain runs below too.
    tovalo::testing::ScopedEnv global("GIT_CONFIG_GLOBAL", user_config.c_str());
    // Each planted program runs when Git is asked directly, as the views used to.
    write_file(project_ / "tracked.txt", "one\ntwo\n");
    write_file(project_ / "data.dat", "data\nmore\n");
    write_file(project_ / "x.eq", "eq\nmore\n");
    write_file(project_ / "y.gl", "gl\nmore\n");
    // Matches *.txt, so the clean filter applies to an untracked file as well.
    write_file(project_ / "new.txt", "untracked\n");

    const std::string answers = every_view(project_);
    EXPECT_EQ(canaries_found(), std::vector<std::string>()) << answers;
    // The views still answer: the changes are there, unconverted.
    EXPECT_NE(answers.find("+two"), std::string::npos) << answers;
    // One added line in each of tracked.txt, data.dat, x.eq and y.gl makes four, and the single
    // line of the untracked new.txt makes five.
    EXPECT_NE(answers.find("\"linesAdded\":5"), std::string::npos) << answers;

    // The same settings do run their programs when git is run plainly here:
    // the test plants what it claims to.
    tovalo::testing::run_git(project_, {"status", "--porcelain"});
    // Shows the external diff. The textconv script is not among the names expected below, as an
    // external diff command takes the place of Git's own diff, which is what would have called it.
    tovalo::testing::run_git(project_, {"diff", "tracked.txt"});
    tovalo::testing::run_git(project_, {"diff", "y.gl"});
    const auto planted = canaries_found();
    // Names without a canary here would mean that the empty list above proved nothing about them.
    for (const std::string name : {"clean", "external", "fsmonitor", "global-clean"})
        EXPECT_NE(std::ranges::find(planted, name), planted.end()) << name;
}

// GIT_DIR and GIT_WORK_TREE override the repository Git would find from its working directory. If
// a view handed them on, it would answer for the other repository although it was asked about
// project_.
TEST_F(RemoteGitConfinement, NoGitVariableOfOurOwnEnvironmentReachesAView) {
    write_file(project_ / "tracked.txt", "one\n");
    init_repository(project_);
    commit_all(project_);
    write_file(project_ / "tracked.txt", "one\ntwo\n");
    const fs::path secrets = outside_ / "secrets";
    write_file(secrets / "id_rsa", "canary-staged-key\n");
    init_repository(secrets);
    // Staged but not committed, so a view that landed here would report id_rsa as a new file and
    // its patch would carry the canary.
    git(secrets, {"add", "id_rsa"});

    // Set after all the preparing git runs, which would otherwise have worked on the other
    // repository as well.
    tovalo::testing::ScopedEnv dir("GIT_DIR", (secrets / ".git").c_str());
    tovalo::testing::ScopedEnv work_tree("GIT_WORK_TREE", secrets.c_str());
    const json detail = ask("files.getGitDiffDetail", {{"projectDirectory", project_.string()}});
    ASSERT_TRUE(detail.contains("detail")) << detail;
    // Exactly one file, so an answer that mixed both repositories fails too, not just one that
    // swapped them.
    ASSERT_EQ(detail["detail"]["files"].size(), 1u) << detail;
    EXPECT_EQ(detail["detail"]["files"][0]["path"], "tracked.txt") << detail;
    const std::string patch =
        ask("files.getGitFileDiffPatch", {{"projectDirectory", project_.string()}, {"path", "."}}).dump();
    EXPECT_NE(patch.find("+two"), std::string::npos) << patch;
    EXPECT_EQ(patch.find("canary"), std::string::npos) << patch;
}

TEST_F(RemoteGitConfinement, ASubmoduleShowsNothingWhateverTheConfigurationSays) {
    // A repository the desktop knows whose "share" is a submodule of its own.
    const fs::path local = project_;
    const fs::path share = local / "share";
    write_file(share / "keyrings" / "login.keyring", "canary-committed\n");
    write_file(share / "fonts" / "font.txt", "font\n");
    init_repository(share);
    // The inner repository needs a commit before the outer one adds it: Git records a nested
    // repository as the hash of its HEAD commit and refuses one that has none.
    commit_all(share);
    write_file(local / "notes.txt", "notes-v1\n");
    init_repository(local);
    commit_all(local);
    // Makes a plain "git diff" print the submodule's own changes line by line instead of just its
    // old and new commit.
    git(local, {"config", "diff.submodule", "diff"});
    git(local, {"config", "status.submoduleSummary", "true"});
    know(local);
    // The submodule ends up changed in both ways Git distinguishes: its HEAD has moved past the
    // recorded commit, and its working tree differs from that HEAD. Each state has its own canary
    // text, so a failure tells which one showed.
    write_file(share / "keyrings" / "login.keyring", "canary-in-a-new-commit\n");
    commit_all(share);
    write_file(share / "keyrings" / "login.keyring", "canary-unstaged\n");
    write_file(share / "fonts" / "font.txt", "font-changed\n");
    write_file(local / "notes.txt", "notes-v2\n");

    // The whole project, the submodule itself and a folder within it. The last two could lead a
    // view to run Git inside the submodule, where its files are ordinary tracked ones.
    for (const std::string path : {".", "share", "share/keyrings"}) {
        const json answer = ask("files.getGitFileDiffPatch", {{"projectDirectory", local.string()}, {"path", path}});
        const std::string text = answer.dump();
        EXPECT_EQ(text.find("canary"), std::string::npos) << path << ": " << text;
        // Also catches file names such as share/fonts/font.txt, which carry no canary.
        EXPECT_EQ(text.find("font"), std::string::npos) << path << ": " << text;
        if (path == ".") EXPECT_NE(text.find("+notes-v2"), std::string::npos) << text;
    }
    const json detail = ask("files.getGitDiffDetail", {{"projectDirectory", local.string()}});
    ASSERT_TRUE(detail.contains("detail")) << detail;
    std::vector<std::string> listed;
    for (const auto& file : detail["detail"]["files"]) listed.push_back(file["path"]);
    // The submodule is not listed even as one changed entry, although its recorded commit is out
    // of date.
    EXPECT_EQ(listed, std::vector<std::string>{"notes.txt"}) << detail;
}

TEST_F(RemoteGitConfinement, AGitFolderLeadingOutOfTheProjectIsNoRepositoryAPhoneMayView) {
    // A repository outside every known project, ~/.ssh kept in Git.
    const fs::path secrets = outside_ / "secrets";
    write_file(secrets / "id_ed25519", "canary-committed-key\n");
    init_repository(secrets);
    commit_all(secrets);
    write_file(secrets / "id_rsa", "canary-staged-key\n");
    // One key is committed and the other merely staged, so the history and the index can each be
    // recognised by a name of their own.
    git(secrets, {"add", "id_rsa"});

    const fs::path project = home_ / "work" / "pointing";
    // Each case starts from a folder holding just readme.md and leads Git outside by one route.
    // The relative gitfile counts from the folder that holds it: three steps up from
    // home/work/pointing is root_, and "elsewhere" there is outside_.
    const struct {
        std::string name;
        std::function<void()> plant;
    } cases[] = {
        {"a gitfile naming it", [&] { write_file(project / ".git", "gitdir: " + (secrets / ".git").string() + "\n"); }},
        {"a relative gitfile", [&] { write_file(project / ".git", "gitdir: ../../../elsewhere/secrets/.git\n"); }},
        {"a link to its .git", [&] { fs::create_symlink(secrets / ".git", project / ".git"); }},
        {"a gitfile into a linked folder",
         [&] {
             // The gitfile's text stays within the project; it leaves through the link. Comparing
             // the written path without resolving it would not notice.
             fs::create_symlink(secrets, project / "inner");
             write_file(project / ".git", "gitdir: inner/.git\n");
         }},
        {"a commondir naming it",
         [&] {
             // HEAD is the project's own, while objects and branches come from the common folder.
             // "main" exists there because init_repository names the first branch so.
             write_file(project / ".git" / "HEAD", "ref: refs/heads/main\n");
             write_file(project / ".git" / "commondir", (secrets / ".git").string() + "\n");
         }},
        {"core.worktree naming it",
         [&] {
             // The reverse of the other cases: the Git folder is the project's own and the working
             // tree lies outside. The keys then appear as untracked files in status.
             init_repository(project);
             git(project, {"config", "core.worktree", secrets.string()});
         }},
    };
    // Stored once, before the folder exists; each case builds the project anew at this same path.
    know(project);
    for (const auto& each : cases) {
        fs::remove_all(project);
        fs::create_directories(project);
        write_file(project / "readme.md", "mine\n");
        each.plant();
        // Git itself would show the outside repository here.
        ASSERT_NE(plain_git_listing(project).find("id_ed25519"), std::string::npos) << each.name;

        // The same refusal for every route and every path, including id_rsa, which exists just in
        // the other repository: the answer does not reveal whether a path is there.
        const json refused = refusal(-32602, kNotViewable);
        EXPECT_EQ(ask("files.getGitDiffDetail", {{"projectDirectory", project.string()}}), refused) << each.name;
        for (const std::string path : {".", "readme.md", "id_rsa"})
            EXPECT_EQ(ask("files.getGitFileDiffPatch", {{"projectDirectory", project.string()}, {"path", path}}), refused)
                << each.name << " " << path;
        // The listings show the folder as a folder, and nothing of the repository.
        const json workspaces = ask("files.listWorkspaces", {{"projectDirectory", project.string()}});
        ASSERT_TRUE(workspaces.contains("workspaces")) << each.name << ": " << workspaces;
        // The project is still offered as its one workspace, marked as no repository, rather than
        // being dropped or answered with an error.
        ASSERT_EQ(workspaces["workspaces"].size(), 1u) << each.name << ": " << workspaces;
        EXPECT_EQ(workspaces["workspaces"][0]["isGitRepo"], false) << each.name << ": " << workspaces;
        for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
                 {"files.listTree", {{"projectDirectory", project.string()}}},
                 {"files.listDirectoryTree", {{"projectDirectory", project.string()}, {"path", "."}}}}) {
            const std::string text = ask(method, params).dump();
            EXPECT_NE(text.find("readme.md"), std::string::npos) << each.name << " " << method << ": " << text;
            for (const std::string name : {"id_ed25519", "id_rsa", "canary"})
                EXPECT_EQ(text.find(name), std::string::npos) << each.name << " " << method << ": " << text;
        }
    }
}

// The counterpart to the refusals: a ".git" that is a file is accepted when what it names lies in
// a known project. Without this case, refusing every gitfile would pass.
TEST_F(RemoteGitConfinement, ALinkedWorktreeOfAKnownProjectAndAGitfileInsideStayViewable) {
    write_file(project_ / "tracked.txt", "one\n");
    init_repository(project_);
    commit_all(project_);
    const fs::path worktree = home_ / "work" / "app-w1";
    // Git writes a .git file into the worktree that names project_/.git/worktrees/app-w1. That is
    // outside the worktree's own folder but inside the other known project.
    git(project_, {"worktree", "add", "-q", "-b", "w1", worktree.string()});
    know(worktree);
    write_file(worktree / "tracked.txt", "one\nin-the-worktree\n");
    const json patch = ask("files.getGitFileDiffPatch", {{"projectDirectory", worktree.string()}, {"path", "."}});
    EXPECT_NE(patch.dump().find("+in-the-worktree"), std::string::npos) << patch;
    const json workspaces = ask("files.listWorkspaces", {{"projectDirectory", project_.string()}});
    ASSERT_TRUE(workspaces.contains("workspaces")) << workspaces;
    ASSERT_EQ(workspaces["workspaces"].size(), 2u) << workspaces;
    // The main working tree comes first, so index 1 is the linked one; "one" plus one new line
    // against the committed "one" gives 1.
    EXPECT_EQ(workspaces["workspaces"][1]["linesAdded"], 1) << workspaces;

    // A project whose .git file names a Git folder inside the project.
    const fs::path inside = home_ / "work" / "inside";
    write_file(inside / "tracked.txt", "one\n");
    init_repository(inside);
    commit_all(inside);
    // Moved after the commit, so the gitfile names a complete repository within the same project.
    fs::rename(inside / ".git", inside / ".git-folder");
    write_file(inside / ".git", "gitdir: .git-folder\n");
    know(inside);
    write_file(inside / "tracked.txt", "one\nchanged\n");
    const json detail = ask("files.getGitDiffDetail", {{"projectDirectory", inside.string()}});
    ASSERT_TRUE(detail.contains("detail")) << detail;
    const auto& files = detail["detail"]["files"];
    // Searched for rather than compared as a whole list, since Git treats .git-folder as an
    // ordinary untracked folder and its files can be listed too.
    EXPECT_TRUE(std::ranges::any_of(files, [](const json& file) {
        return file["path"] == "tracked.txt" && file["status"] == "modified";
    })) << detail;
}

TEST_F(RemoteGitConfinement, EveryGitRunOfAPhonesViewsIsOnThePinnedRepository) {
    write_file(project_ / "tracked.txt", "one\n");
    write_file(project_ / "data.dat", "data\n");
    init_repository(project_);
    commit_all(project_);
    const fs::path worktree = home_ / "work" / "app-w1";
    git(project_, {"worktree", "add", "-q", "-b", "w1", worktree.string()});
    know(worktree);
    write_file(project_ / "tracked.txt", "one\ntwo\n");
    write_file(project_ / "untracked.txt", "new\n");
    write_file(worktree / "tracked.txt", "one\nin-the-worktree\n");

    // Compared with the count after the views instead of with zero, so runs counted before this
    // point do not matter.
    const auto unpinned = utils::git::unpinned_view_commands_for_tests();
    const std::string answers = every_view(project_) +
                                ask("files.getGitFileDiffPatch", {{"projectDirectory", project_.string()},
                                                                  {"path", "untracked.txt"}})
                                    .dump();
    // Guards the count: views that were refused would start no unpinned git either, but would not
    // show these changes.
    EXPECT_NE(answers.find("+two"), std::string::npos) << answers;
    EXPECT_NE(answers.find("+new"), std::string::npos) << answers;
    EXPECT_EQ(utils::git::unpinned_view_commands_for_tests(), unpinned) << answers;
}

TEST_F(RemoteGitConfinement, AGitFolderMadeOfLinksIntoAnotherRepositoryShowsNothingOfIt) {
    // ~/.ssh kept in Git, outside every known project.
    const fs::path secrets = outside_ / "ssh";
    write_file(secrets / "id_ed25519", "canary-committed-key\n");
    init_repository(secrets);
    commit_all(secrets);
    // A new repository keeps its branch as a loose file under refs/heads. Packing creates
    // packed-refs, which both cases link to.
    git(secrets, {"pack-refs", "--all"});
    const fs::path theirs = secrets / ".git";

    const fs::path project = home_ / "work" / "linked";
    // Here ".git" is a real folder inside the project and what lies in it leads out, so checking
    // where ".git" itself resolves is not enough.
    const struct {
        std::string name;
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"objects, refs and index linked",
         [&](const fs::path& ours) {
             // The project's own HEAD stays in place and names refs/heads/main, which now resolves
             // through the links to the other repository's commit.
             for (const std::string name : {"objects", "refs", "index", "packed-refs"}) {
                 fs::remove_all(ours / name);
                 fs::create_symlink(theirs / name, ours / name);
             }
         }},
        {"alternates and a linked packed-refs",
         [&](const fs::path& ours) {
             // Alternates lend the other repository's objects without any link to them. HEAD finds
             // main through the linked packed-refs, so ls-tree lists the key although the index is
             // the project's own.
             write_file(ours / "objects" / "info" / "alternates", (theirs / "objects").string() + "\n");
             fs::remove_all(ours / "packed-refs");
             fs::create_symlink(theirs / "packed-refs", ours / "packed-refs");
             // A loose branch takes precedence over a packed one, so none may remain under
             // refs/heads.
             fs::remove_all(ours / "refs" / "heads");
             fs::create_directories(ours / "refs" / "heads");
         }},
    };
    know(project);
    for (const auto& each : cases) {
        fs::remove_all(project);
        fs::create_directories(project);
        write_file(project / "readme.md", "mine\n");
        init_repository(project);
        each.plant(project / ".git");
        // Git itself shows the other repository's key here.
        ASSERT_NE(plain_git_listing(project).find("id_ed25519"), std::string::npos) << each.name;

        // No particular answer is demanded, refusal or empty view; what counts is that neither the
        // key's name nor its content appears in any of them.
        const std::string answers = every_view(project);
        for (const std::string secret : {"id_ed25519", "canary"})
            EXPECT_EQ(answers.find(secret), std::string::npos) << each.name << ":\n" << answers;
    }
}

// A FIFO the repository's settings include, whose writer serves a filter to
// every git process but the one that reads the filter settings.
class FilterServingFifo {
public:
    // The FIFO must exist before the thread starts, as serve() ends at the first open that fails.
    FilterServingFifo(fs::path fifo, std::string served) : fifo_(std::move(fifo)), served_(std::move(served)) {
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~FilterServingFifo() {
        stop_ = true;
        // Unblocks a writer waiting for its reader.
        const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // `stop_` is set before the FIFO is opened, so a writer released by this reader sees it
        // and writes nothing. The descriptor is closed after the join: a writer that has not yet
        // reached its open still finds a reader and does not block.
        thread_.join();
        if (fd >= 0) ::close(fd);
    }
    int served_filter() const { return served_filter_; }

private:
    // Our own descendants (every git a view runs), from the kernel's lists
    // of each thread's children.
    static std::vector<std::string> descendants() {
        std::vector<std::string> found;
        // A stack of processes still to visit, starting with this one. The kernel lists a child
        // under the thread that started it, so every thread of each process is read; a process
        // that ends meanwhile just yields nothing more. This process itself is not in the result.
        std::vector<std::string> pending{std::to_string(::getpid())};
        while (!pending.empty() && found.size() < 4096) {
            const std::string pid = pending.back();
            pending.pop_back();
            std::error_code ec;
            for (fs::directory_iterator task("/proc/" + pid + "/task", ec), end; !ec && task != end; task.increment(ec)) {
                std::ifstream in(task->path() / "children");
                for (std::string child; in >> child;) {
                    found.push_back(child);
                    pending.push_back(child);
                }
            }
        }
        return found;
    }
    // The command line of the process that holds the FIFO open for reading.
    std::string reader_command_line() const {
        for (const auto& pid : descendants()) {
            const fs::path process = fs::path("/proc") / pid;
            std::error_code inner;
            for (fs::directory_iterator fd(process / "fd", inner), fds_end; !inner && fd != fds_end; fd.increment(inner)) {
                std::error_code link;
                // The entries in /proc/<pid>/fd are links to resolved paths, so the FIFO's path
                // must be free of links as well; the fixture makes root_ canonical. The writer's
                // own descriptor cannot match, because this process is not among its descendants.
                if (fs::read_symlink(fd->path(), link) != fifo_) continue;
                // The arguments are separated by zero bytes, not blanks, so a search may look for
                // one whole argument but not for two in a row.
                std::ifstream in(process / "cmdline", std::ios::binary);
                return std::string((std::istreambuf_iterator<char>(in)), {});
            }
        }
        return {};
    }
    void serve() {
        while (!stop_) {
            // Blocks until some process opens the FIFO for reading, so each round of the loop
            // answers a reader. Closing the descriptor at the end of the round is what gives that
            // reader its end of file.
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            if (!stop_) {
                const std::string reader = reader_command_line();
                // "git config --get-regexp" is how settings are listed by pattern. Such a reader
                // gets an empty file and learns of no filter, while any other git is given the
                // definitions.
                const bool asks_for_filters = reader.find("--get-regexp") != std::string::npos;
                if (!asks_for_filters) {
                    ++served_filter_;
                    (void)!::write(fd, served_.data(), served_.size());
                }
            }
            ::close(fd);
        }
    }
    fs::path fifo_;
    std::string served_;
    std::atomic<bool> stop_ = false;
    // Raised by the writer thread while the test's thread may read it.
    std::atomic<int> served_filter_ = 0;
    std::thread thread_;
};

// Listing the configured filters and switching off those found cannot help here, as the list does
// not show the filters later runs receive. The views must keep filters from running without
// relying on that list.
TEST_F(RemoteGitConfinement, AFilterServedToAllButTheSettingsReadRunsNothing) {
    fs::create_directories(canaries_);
    write_file(project_ / "tracked.txt", "one\n");
    write_file(project_ / ".gitattributes", "*.txt filter=served\n");
    init_repository(project_);
    // Committed while no filter is defined: the attribute then names an unknown driver, which Git
    // ignores.
    commit_all(project_);
    const fs::path script = canary_script("served-clean", "cat");
    // Through the shell too: a command with a blank runs as "sh -c".
    const std::string shell_command = fmt::format("echo ran >> '{}'; cat", (canaries_ / "served-shell").string());
    FilterServingFifo fifo(project_ / ".git" / "served.config",
                           fmt::format("[filter \"served\"]\n\tclean = {}\n[filter \"served2\"]\n\tclean = {}\n",
                                       script.string(), shell_command));
    write_file(project_ / ".gitattributes", "*.txt filter=served\n*.md filter=served2\n");
    // A relative include path counts from the folder of the configuration file, here .git. From
    // now on each git run that reads the repository's settings blocks until the FIFO's writer
    // answers, so the writer must already be running.
    git(project_, {"config", "include.path", "served.config"});
    write_file(project_ / "tracked.txt", "one\ntwo\n");
    write_file(project_ / "notes.md", "notes\n");
    git(project_, {"add", "notes.md"});
    // The "git add" above is a plain run and may itself have started the served filter. Emptying
    // the folder leaves it to show just what the views start.
    fs::remove_all(canaries_);
    fs::create_directories(canaries_);
    // Later changes, so that git must hash the files again.
    write_file(project_ / "notes.md", "notes\nmore\n");

    const std::string answers = every_view(project_);
    EXPECT_EQ(canaries_found(), std::vector<std::string>()) << answers;
    EXPECT_GT(fifo.served_filter(), 0) << answers;
    // Shows that the views got past the FIFO and still produced the change, so the empty canary
    // list does not come from views that gave up.
    EXPECT_NE(answers.find("+two"), std::string::npos) << answers;
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
