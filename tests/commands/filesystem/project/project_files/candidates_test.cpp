// The files and folders the composer offers when the user mentions a path.
#include "commands/filesystem/project/project_files/candidates.hpp"

#include "commands/filesystem/git/git_repo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::commands::filesystem::project::project_files {
namespace {

namespace fs = std::filesystem;
using tovalo::testing::run_git_task;
using tovalo::testing::write_file;
using Lines = std::vector<std::string>;

// Lists path candidates from real folders and compares them as short text rows, in order. The
// fixture's candidates() runs the listing as a Git task and flattens each record to a letter and a
// path; the tests write files, commit where Git's index matters, and then list. The last test
// calls the helper that adds parent folders directly on a map.
class CandidatesTest : public tovalo::testing::GitRepoTest {
protected:
    // "d path", "f path" or "b path" (a binary file) per candidate.
    Lines candidates(const fs::path& project) {
        auto got = run_git_task(list_project_file_path_candidates(project.string()));
        EXPECT_TRUE(got) << got.error();
        Lines out;
        // The expectation above records a failure but does not stop, so this return keeps a failed
        // result from being dereferenced.
        if (!got) return out;
        for (const auto& c : *got) {
            // The row shows one letter, with "d" winning, so a folder also marked binary would go
            // unseen without this check.
            EXPECT_FALSE(c.is_directory && c.is_binary);
            out.push_back(std::string(c.is_directory ? "d " : c.is_binary ? "b " : "f ") + c.path);
        }
        return out;
    }
};

TEST_F(CandidatesTest, FilesAndTheirFoldersInByteOrder) {
    write("README.md", "r");
    write("src/app/main.ts", "m");
    write("logo.PNG", "p");
    write("Makefile", "m");
    write("gone/old.txt", "o");
    commit_all();
    // Still in Git's index, no longer on disk: neither it nor its folder.
    fs::remove_all(repo_ / "gone");
    // Byte order puts upper case first, so "README.md" precedes "logo.PNG". The binary extension
    // is recognised in upper case too.
    EXPECT_EQ(candidates(repo_), (Lines{"f Makefile", "f README.md", "b logo.PNG", "d src", "d src/app",
                                       "f src/app/main.ts"}));
    const auto json = to_json_text(run_git_task(list_project_file_path_candidates(repo_.string())).value());
    EXPECT_TRUE(json.starts_with(R"([{"path":"Makefile","isBinary":false,"isDirectory":false},)")) << json;
}

TEST_F(CandidatesTest, ASubFolderOfARepositoryIsWalked) {
    // The two patterns part ways below: debug.log is hidden only when the repository root is
    // listed, while node_modules stays out of the sub-folder's walk as well.
    write(".gitignore", "*.log\nnode_modules/\n");
    write("sub/kept.txt", "k");
    write("sub/debug.log", "d");
    write("sub/node_modules/dep/index.js", "i");
    commit_all();
    EXPECT_EQ(candidates(repo_), (Lines{"f .gitignore", "d sub", "f sub/kept.txt"}));
    // Not a repository root: Git's ignore rules do not apply, the walk's own do.
    EXPECT_EQ(candidates(repo_ / "sub"), (Lines{"f debug.log", "f kept.txt"}));
}

TEST_F(CandidatesTest, AMissingProjectIsNamedAsReceived) {
    const std::string missing = (root_ / "missing").string();
    const auto got = run_git_task(list_project_file_path_candidates(missing));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Failed to resolve project directory path '" + missing + "': No such file or directory");
}

TEST(AddDirectoryPathCandidates, KeepsExistingCandidates) {
    std::map<std::string, ProjectFilePathCandidate> map;
    // Entered as a binary file although the path below needs "a" as a folder, so an overwritten
    // entry would show.
    map["a"] = {"a", true, false};
    add_directory_path_candidates(map, "a/b/c.txt");
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map["a"], (ProjectFilePathCandidate{"a", true, false}));
    EXPECT_EQ(map["a/b"], (ProjectFilePathCandidate{"a/b", false, true}));
    // A path without a parent folder adds nothing.
    add_directory_path_candidates(map, "top.txt");
    EXPECT_EQ(map.size(), 2u);
}

} // namespace
} // namespace tovalo::commands::filesystem::project::project_files
