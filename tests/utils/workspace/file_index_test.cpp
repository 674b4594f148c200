/*
 * Checks two ways of listing a workspace, running Git and walking the directories, and how each
 * result becomes tree entries. The Git helpers build a command, run it on a runtime and parse what
 * it printed; the fallback form then adds what the walk finds in a named folder. The GitWorkspace
 * tests start from a repository that SetUp builds anew for each of them. The other tests walk
 * plain temporary folders or call the path and sorting rules directly.
 */
#include "utils/workspace/file_index.hpp"
#include "utils/workspace/file_walk.hpp"

#include "support/async_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "utils/git/view_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

namespace tovalo::utils::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using Paths = std::vector<fs::path>;
using Entries = std::vector<WorkspacePathEntry>;


// Parent folders are created too, so a test can name a deep path at once. The stream is a
// temporary, so the file is written and closed before the function returns.
void touch(const fs::path& p, std::string_view content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
}

// Runs cmd in dir through the shell and returns its standard output byte for byte, null bytes
// included, which split_nul relies on. The exit status is ignored, so a failed command shows only
// in the output or in the state it leaves.
std::string sh(const fs::path& dir, const std::string& cmd) {
    const std::string full = "cd '" + dir.string() + "' && " + cmd + " 2>/dev/null";
    std::string out;
    if (FILE* f = ::popen(full.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

// A real repository: tracked, untracked, ignored and Codex files.
class GitWorkspace : public ::testing::Test {
protected:
    // The order decides what Git sees: files touched before the commit are tracked, later ones are
    // untracked or, like src/debug.log, ignored. build and node_modules are names the walk skips
    // but no ignore rule covers, so the two ways of listing give different results.
    void SetUp() override {
        root = fs::canonical(tmp.path()) / "repo";
        fs::create_directories(root);
        sh(root, "git init -q .");
        touch(root / "README.md");
        touch(root / "src" / "main.rs");
        touch(root / "src" / "lib" / "a.rs");
        touch(root / "build" / "tracked.txt");
        touch(root / ".gitignore", "*.log\n");
        // Name and email are passed here because the fixture shuts out the global settings, and a
        // commit can fail without an identity.
        sh(root, "git add -A && git -c user.name=t -c user.email=t@t commit -qm init");
        touch(root / "untracked.txt");
        touch(root / "src" / "debug.log");
        touch(root / "src" / "node_modules" / "dep.js");
        touch(root / ".codex" / "state.json");
        touch(root / ".codex-work" / "x");
    }
    TempDir tmp;
    fs::path root;
    // Keep the user's and the system's git settings out of the tests.
    ScopedEnv no_global{"GIT_CONFIG_GLOBAL", "/dev/null"};
    // Members are constructed before SetUp runs, so both variables already apply to its git
    // commands.
    ScopedEnv no_system{"GIT_CONFIG_NOSYSTEM", "1"};
};

// The Git forms as the file tree makes them: the listing's command, its run
// awaited on the runtime, and the files or entries made of what it printed.
Result<Paths> list_git_workspace_files(const fs::path& project, std::optional<std::string_view> folder) {
    auto listing = TRY(git_listing_command(project, folder, std::nullopt));
    // No command means there is nothing to ask Git, as for a .codex folder: the answer is an empty
    // list, and no process is started.
    if (!listing.command) return Paths{};
    auto rt = testing::make_runtime();
    auto ran = platform::async::block_on(*rt, git::run_view(std::nullopt, std::move(*listing.command), 60s), tovalo::testing::kHangGuard);
    // A wait that ends without a result becomes an error, since an empty list would look like a
    // folder without files. Failures of Git itself are reported by git_listing_files.
    if (!ran) return Err(AppError::internal_error("the listing was not awaited to its end"));
    return git_listing_files(*ran);
}
Result<Paths> list_git_workspace_files_with_directory_fallback(const fs::path& project,
                                                               std::optional<std::string_view> folder) {
    // A Git error leaves through TRY here, so the directory walk supplements a listing that worked
    // and does not stand in for one that failed.
    auto files = TRY(list_git_workspace_files(project, folder));
    return with_directory_fallback(project, folder, std::move(files));
}
Result<Entries> list_git_workspace_tree_entries(const fs::path& project, std::optional<std::string_view> folder) {
    const auto files = TRY(list_git_workspace_files(project, folder));
    return tree_entries_from_files(project, folder, files);
}

// With -z, Git ends each name with a null byte. Empty pieces are dropped and a last piece without
// a null is kept, so both "a\0b" and "a\0b\0" give a and b.
Paths split_nul(const std::string& s) {
    Paths out;
    std::size_t start = 0;
    while (start < s.size()) {
        auto end = s.find('\0', start);
        if (end == std::string::npos) end = s.size();
        if (end > start) out.emplace_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST_F(GitWorkspace, GitListIsGitsOwnOrderWithoutIgnoredOrCodexFiles) {
    auto files = list_git_workspace_files(root, std::nullopt);
    ASSERT_TRUE(files) << files.error().to_string();
    const std::set<fs::path> got(files->begin(), files->end());
    // The .codex folders are missing although .gitignore does not name them, and dep.js is present
    // because the Git form knows no skip names.
    const std::set<fs::path> want = {".gitignore", "README.md", "build/tracked.txt", "src/lib/a.rs",
                                     "src/main.rs", "src/node_modules/dep.js", "untracked.txt"};
    EXPECT_EQ(got, want);
    // The sets above ignore order and repeats; comparing with a direct run of Git checks both.
    EXPECT_EQ(*files, split_nul(sh(root, "git ls-files --cached --others --exclude-standard -z -- . "
                                         "':(exclude).codex' ':(exclude).codex/**' ':(exclude).codex-*' "
                                         "':(exclude).codex-*/**'")));
    // An empty folder text means the whole project.
    EXPECT_EQ(*list_git_workspace_files(root, ""), *files);
    // For the whole project the fallback leaves the Git list unchanged: src/debug.log exists but
    // is not added, while naming src as the folder does add it.
    EXPECT_EQ(*list_git_workspace_files_with_directory_fallback(root, ""), *files);
}

TEST_F(GitWorkspace, NamesWithUnusualCharactersComeBackIntact) {
    // Without -z, Git would quote several of these names, and splitting at line ends would cut the
    // last one in two.
    const std::string names[] = {"caf\xC3\xA9.txt", "\xE6\x97\xA5\xE6\x9C\xAC.md", "with space.txt", "quote\"d.txt",
                                 "new\nline.txt"};
    for (const auto& n : names) touch(root / "odd" / n);
    auto files = list_git_workspace_files(root, "odd");
    ASSERT_TRUE(files);
    const std::set<fs::path> got(files->begin(), files->end());
    for (const auto& n : names) EXPECT_TRUE(got.contains(fs::path("odd") / n)) << n;
    // With the lookups above, the equal count shows that no name was split and nothing extra was
    // listed.
    EXPECT_EQ(files->size(), std::size(names));
}

TEST_F(GitWorkspace, FolderIsANameNotPathspecMagic) {
    // Git reads a leading :! in a path argument as an exclusion and * as a wildcard. Taken
    // literally, :!src lists its own file and s* matches nothing, although src exists.
    touch(root / ":!src" / "inside.txt");
    auto files = list_git_workspace_files(root, ":!src");
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, Paths{":!src/inside.txt"});
    auto glob = list_git_workspace_files(root, "s*");
    ASSERT_TRUE(glob);
    EXPECT_TRUE(glob->empty());
}

TEST_F(GitWorkspace, FoldersOutsideTheProjectGiveNothing) {
    touch(tmp.path() / "secret.txt");
    // src/.. leads back to the project itself and still gives nothing, so where the path ends up
    // does not decide alone. The Git forms answer with an empty success, not an error.
    for (const char* folder : {"..", "../", "/etc", "src/../..", "src/..", "/"}) {
        SCOPED_TRACE(folder);
        auto git = list_git_workspace_files(root, folder);
        ASSERT_TRUE(git);
        EXPECT_TRUE(git->empty());
        auto fallback = list_git_workspace_files_with_directory_fallback(root, folder);
        ASSERT_TRUE(fallback);
        EXPECT_TRUE(fallback->empty());
        EXPECT_TRUE(list_filesystem_workspace_files(root, folder).empty());
        auto git_entries = list_git_workspace_tree_entries(root, folder);
        ASSERT_TRUE(git_entries);
        EXPECT_TRUE(git_entries->empty());
        EXPECT_TRUE(list_filesystem_workspace_tree_entries(root, folder).empty());
    }
}

TEST_F(GitWorkspace, FolderThroughALinkThatLeavesTheProjectGivesNothing) {
    touch(tmp.path() / "outside" / "sub" / "secret.txt");
    fs::create_directory_symlink(tmp.path() / "outside", root / "out");
    // Here the link is a step on the way and sub is an ordinary folder, so looking at the last
    // component alone would not be enough. The later calls name the link itself.
    EXPECT_TRUE(list_filesystem_workspace_files(root, "out/sub").empty());
    EXPECT_TRUE(list_filesystem_workspace_tree_entries(root, "out/sub").empty());
    EXPECT_TRUE(list_filesystem_workspace_files(root, "out").empty());
    EXPECT_TRUE(list_filesystem_workspace_tree_entries(root, "out").empty());
}

// The project folder as the caller resolved it, turned into a link to
// another repository since: no form lists what the link leads to.
TEST_F(GitWorkspace, AProjectFolderThatIsALinkNowIsNotEntered) {
    const fs::path other = fs::canonical(tmp.path()) / "other";
    fs::create_directories(other);
    sh(other, "git init -q .");
    touch(other / "secret" / "hosts.yml");
    touch(other / "credentials.db");
    sh(other, "git add -A && git -c user.name=t -c user.email=t@t commit -qm init");
    // The link's target is a repository with a commit of its own, so a Git run that followed the
    // link would succeed and list secret/hosts.yml.
    fs::rename(root, fs::canonical(tmp.path()) / "repo.real");
    fs::create_directory_symlink(other, root);

    auto files = list_git_workspace_files(root, std::nullopt);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().kind(), ErrorKind::GitError);
    EXPECT_FALSE(list_git_workspace_tree_entries(root, std::nullopt));
    EXPECT_FALSE(list_git_workspace_files_with_directory_fallback(root, "secret"));
    // The walk returns a plain list and cannot carry an error, so the refusal shows as an empty
    // result.
    EXPECT_EQ(list_filesystem_workspace_tree_entries(root, std::nullopt), Entries{});
    EXPECT_EQ(list_filesystem_workspace_tree_entries(root, "secret"), Entries{});
    EXPECT_EQ(list_filesystem_workspace_files(root, std::nullopt), Paths{});

    // Put back, it lists as before: Git found the folder by its descriptor.
    fs::remove(root);
    fs::rename(fs::canonical(tmp.path()) / "repo.real", root);
    auto again = list_git_workspace_files(root, std::nullopt);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE(std::ranges::find(*again, fs::path("README.md")) != again->end());
    EXPECT_EQ(list_filesystem_workspace_files(root, "src"), (Paths{"src/debug.log", "src/lib/a.rs", "src/main.rs"}));
}

TEST_F(GitWorkspace, CodexFoldersGiveNothingWithoutStartingGit) {
    // With an empty folder as PATH no git program can be found, and trying to start one would give
    // an error. Success therefore means the folder's name settled the matter first; docs/.codex
    // does not even exist.
    TempDir empty_path;
    ScopedEnv path("PATH", empty_path.path().c_str());
    for (const char* folder : {".codex", ".codex-work", "docs/.codex"}) {
        SCOPED_TRACE(folder);
        auto git = list_git_workspace_files(root, folder);
        ASSERT_TRUE(git) << git.error().to_string();
        EXPECT_TRUE(git->empty());
        auto fallback = list_git_workspace_files_with_directory_fallback(root, folder);
        ASSERT_TRUE(fallback);
        EXPECT_TRUE(fallback->empty());
        EXPECT_TRUE(list_filesystem_workspace_files(root, folder).empty());
        auto entries = list_git_workspace_tree_entries(root, folder);
        ASSERT_TRUE(entries);
        EXPECT_TRUE(entries->empty());
        EXPECT_TRUE(list_filesystem_workspace_tree_entries(root, folder).empty());
    }
}

TEST_F(GitWorkspace, GitFailures) {
    {
        // The inner block limits the changed PATH to this case, since the cases after it need Git
        // again.
        TempDir empty_path;
        ScopedEnv path("PATH", empty_path.path().c_str());
        auto r = list_git_workspace_files(root, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), AppError::git_error("git ls-files failed: No such file or directory"));
    }
    const fs::path plain = fs::canonical(tmp.path()) / "plain";
    fs::create_directory(plain);
    // Git looks for a repository in parent folders too. The ceiling stops that search, so a
    // repository somewhere above the temporary folder cannot turn the expected failure into a
    // success.
    ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", fs::canonical(tmp.path()).c_str());
    auto r = list_git_workspace_files(plain, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::GitError);
    EXPECT_TRUE(r.error().detail().starts_with("git ls-files failed: fatal: not a git repository")) << r.error().detail();
    auto entries = list_git_workspace_tree_entries(plain, "x");
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().kind(), ErrorKind::GitError);
}

TEST_F(GitWorkspace, FallbackAddsIgnoredFilesInPathOrder) {
    auto files = list_git_workspace_files_with_directory_fallback(root, "src");
    ASSERT_TRUE(files);
    // debug.log is ignored by git but found by the walk; node_modules is
    // listed by git (untracked, not ignored) and skipped by the walk.
    EXPECT_EQ(*files, (Paths{"src/debug.log", "src/lib/a.rs", "src/main.rs", "src/node_modules/dep.js"}));
}

TEST_F(GitWorkspace, TreeEntries) {
    auto top = list_git_workspace_tree_entries(root, std::nullopt);
    ASSERT_TRUE(top);
    // Only direct children appear: src/main.rs and src/lib/a.rs both fold into the one folder src.
    EXPECT_EQ(*top, (Entries{{".gitignore", false}, {"README.md", false}, {"build", true}, {"src", true},
                             {"untracked.txt", false}}));

    auto src = list_git_workspace_tree_entries(root, "src");
    ASSERT_TRUE(src);
    // debug.log is ignored and so absent from the Git list, yet it appears here: for a named
    // folder the entries are not made from that list alone.
    EXPECT_EQ(*src, (Entries{{"src/debug.log", false}, {"src/lib", true}, {"src/main.rs", false},
                             {"src/node_modules", true}}));

    // The walk-derived form leaves skip names out, the Git form keeps them.
    EXPECT_EQ(list_filesystem_workspace_tree_entries(root, std::nullopt),
              (Entries{{".gitignore", false}, {"README.md", false}, {"src", true}, {"untracked.txt", false}}));
}

TEST_F(GitWorkspace, SymbolicLinkIsAFileAndNestedRepositoryAFolder) {
    fs::create_directory_symlink("src", root / "src-link");
    const fs::path nested = root / "nested";
    fs::create_directories(nested);
    // The inner repository needs a commit before the outer add, because Git records it as a single
    // entry pointing at that commit and refuses one that has none. Its file n is therefore not
    // listed by name.
    sh(nested, "git init -q . && touch n && git add n && git -c user.name=t -c user.email=t@t commit -qm n");
    sh(root, "git add src-link nested");

    auto files = list_git_workspace_files(root, std::nullopt);
    ASSERT_TRUE(files);
    const std::set<fs::path> got(files->begin(), files->end());
    EXPECT_TRUE(got.contains("src-link"));
    EXPECT_TRUE(got.contains("nested"));

    auto entries = list_git_workspace_tree_entries(root, std::nullopt);
    ASSERT_TRUE(entries);
    // A path that is not found gives an empty optional, which equals neither true nor false, so a
    // missing entry cannot pass for a file.
    const auto find = [&](const fs::path& p) {
        for (const auto& e : *entries)
            if (e.path == p) return std::optional<bool>(e.is_directory);
        return std::optional<bool>();
    };
    EXPECT_EQ(find("src-link"), std::optional<bool>(false));
    EXPECT_EQ(find("nested"), std::optional<bool>(true));
    // The walk neither lists nor follows the link.
    const auto walked = list_filesystem_workspace_files(root, std::nullopt);
    for (const auto& p : walked) EXPECT_FALSE(p.string().starts_with("src-link")) << p;
}

TEST_F(GitWorkspace, FolderNamingAFile) {
    // A file named as the folder lists itself, but it has no children and so gives no tree
    // entries.
    EXPECT_EQ(*list_git_workspace_files(root, "README.md"), Paths{"README.md"});
    EXPECT_EQ(list_filesystem_workspace_files(root, "README.md"), Paths{"README.md"});
    EXPECT_TRUE(list_git_workspace_tree_entries(root, "README.md")->empty());
    EXPECT_TRUE(list_filesystem_workspace_tree_entries(root, "README.md").empty());
}

TEST(FilesystemWalk, PathOrderSkipNamesAndLinks) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    // These names probe where matching stops: pkg.egg-info and notes.egg-info are skipped by their
    // ending, as folder and as file, while egg-info, build.rs and my-build only resemble skip
    // names. src yields nothing because its one file lies in .git.
    for (const char* f : {"a.txt", "a/b", "a-b", "README.md", "node_modules/x.js", "pkg.egg-info/PKG", "notes.egg-info",
                          "egg-info", "build.rs", "my-build/out", "src/.git/HEAD", ".codexfoo/k"})
        touch(root / f);
    fs::create_symlink(root / "a.txt", root / "link.txt");
    fs::create_directory_symlink(root / "a", root / "link-dir");
    // Paths compare component by component, so a/b comes before a-b, although "-" sorts before "/"
    // in plain text. Neither link is listed or followed.
    EXPECT_EQ(list_filesystem_workspace_files(root, std::nullopt),
              (Paths{".codexfoo/k", "README.md", "a/b", "a-b", "a.txt", "build.rs", "egg-info", "my-build/out"}));
    // The start folder itself is not tested against the skip names.
    EXPECT_EQ(list_filesystem_workspace_files(root, "node_modules"), Paths{"node_modules/x.js"});
}

TEST(FilesystemWalk, DepthLimit) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    fs::path deep = root;
    // A file inside 31 folders is at depth 32 and listed; deeper ones are not examined.
    for (int i = 1; i <= 33; ++i) {
        // After pass i, deep lies i folders below root: listed.txt is at depth 31 + 1 = 32,
        // too-deep.txt at 33 and, after the loop, deeper.txt at 34.
        deep /= "d";
        if (i == 31) touch(deep / "listed.txt");
        if (i == 32) touch(deep / "too-deep.txt");
    }
    touch(deep / "deeper.txt");
    const auto files = list_filesystem_workspace_files(root, std::nullopt);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "listed.txt");
}

TEST(FilesystemWalk, StopsAtTwentyFiveThousandFiles) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    // This makes 30,000 files, more than the limit. Names of equal length, d100 to d129 and 1000
    // to 1999, make path order the same as number order.
    for (int d = 0; d < 30; ++d) {
        const fs::path dir = root / ("d" + std::to_string(100 + d));
        fs::create_directory(dir);
        for (int f = 0; f < 1000; ++f) std::ofstream(dir / std::to_string(1000 + f));
    }
    const auto files = list_filesystem_workspace_files(root, std::nullopt);
    ASSERT_EQ(files.size(), kMaxWalkFiles);
    // Depth first, entries in path order: the first 25 folders whole.
    EXPECT_EQ(files.front(), fs::path("d100/1000"));
    // 25 folders of 1000 files reach the limit exactly, so the last file is number 1999 in folder
    // 100 + 24. The list itself carries no sign that it was cut.
    EXPECT_EQ(files.back(), fs::path("d124/1999"));
}

TEST(FilesystemWalk, ProjectBelowACodexFolderListsNothing) {
    TempDir tmp;
    // The .codex-home folder lies above the project root, so the rule covers the root's full path
    // and not just the part below it.
    const fs::path root = fs::canonical(tmp.path()) / ".codex-home" / "proj";
    touch(root / "a.txt");
    EXPECT_TRUE(list_filesystem_workspace_files(root, std::nullopt).empty());
    EXPECT_TRUE(list_filesystem_workspace_tree_entries(root, std::nullopt).empty());
}

TEST(FileWalkRules, SkipAndCodexTests) {
    // Skip names match whole and with case, so Build and build.rs pass, while .egg-info counts as
    // an ending. A .codex- component counts anywhere in the path. A path without an ordinary last
    // name, such as / or x/.., is skipped, and so is one whose name is not valid UTF-8.
    const std::pair<const char*, bool> skip[] = {
        {"x/node_modules", true}, {"x/build", true}, {"x/build.rs", false}, {"x/my-build", false},
        {"x/.DS_Store", true},    {"x/Build", false}, {"x/a.egg-info", true}, {".egg-info", true},
        {"x/egg-info", false},    {"/", true},        {"x/..", true},         {"x/.codex-1/y", true},
        {"x/.codexfoo", false},   {"x/codex", false}, {"x/\xFF", true},       {"x/ok.txt", false},
    };
    for (const auto& [p, want] : skip) {
        SCOPED_TRACE(p);
        EXPECT_EQ(should_skip_path(p), want);
    }
    EXPECT_TRUE(path_has_codex_storage_component("a/.codex/b"));
    EXPECT_TRUE(path_has_codex_storage_component(".codex-x"));
    // The bare prefix .codex- is enough, whereas .codexx is neither that prefix nor exactly
    // .codex.
    EXPECT_TRUE(path_has_codex_storage_component(".codex-"));
    EXPECT_FALSE(path_has_codex_storage_component("a/.codexx"));
}

TEST(SortAndDedupEntries, PathOrderFolderWins) {
    // The folder survives in either order: a has it first, src/x has the file first. src//x and
    // src/x are equal as paths because repeated separators do not count, so they merge into one
    // entry.
    Entries entries = {{"src", true}, {"a.txt", false}, {"README.md", false}, {"a", true},
                       {"a", false},  {"src//x", false}, {"src/x", true}};
    sort_and_dedup_entries(entries);
    EXPECT_EQ(entries, (Entries{{"README.md", false}, {"a", true}, {"a.txt", false}, {"src", true}, {"src/x", true}}));
}

} // namespace
} // namespace tovalo::utils::workspace
