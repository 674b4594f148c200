// One directory level of a project, listed by Git or by walking the folders.
#include "commands/filesystem/project/project_files/tree.hpp"

#include "commands/filesystem/git/git_repo.hpp"
#include "commands/filesystem/project/project_files/tree_outline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::commands::filesystem::project::project_files {
namespace {

namespace fs = std::filesystem;
using tovalo::testing::run_git_task;
using tovalo::testing::write_file;

// The project argument decides how a level is read: folders under root_ but outside repo_ are
// walked, repo_ itself is listed by Git. list() keeps the rows or the error as they came, for
// tests that look at single fields or messages, and listed() reduces them to outline text.
class DirectoryTreeTest : public tovalo::testing::GitRepoTest {
protected:
    ListingResult<std::vector<ProjectFileTreeEntry>> list(const fs::path& project, std::string directory) {
        return run_git_task(list_project_directory_tree(project.string(), std::move(directory)));
    }
    // A failed listing is reported here with its error and comes back as the one line "failed", so
    // the caller's comparison fails too and nothing dereferences a missing value.
    Lines listed(const fs::path& project, std::string directory) {
        auto rows = list(project, std::move(directory));
        EXPECT_TRUE(rows) << rows.error();
        return rows ? outline(*rows) : Lines{"failed"};
    }
};

TEST(NormalizeRelativeDirectoryPath, Table) {
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"", ""},        {"   ", ""},          {"./", ""},   {"./././", ""}, {".", ""},
        {"src/", "src"}, {" src\\lib\\ ", "src/lib"}, {"src/.../lib", "src/.../lib"}, {"a//b/./c", "a//b/./c"},
    };
    for (const auto& [text, normalised] : accepted) {
        const auto got = normalize_relative_directory_path(text);
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(*got, normalised) << text;
    }
    // A leading backslash counts as an absolute path, as a slash does. Any ".." component is
    // refused, even in "a/../b", which would never leave the project.
    for (const auto* text : {"\\src", "/src", "..", "a/../b", "src/.."}) {
        const auto got = normalize_relative_directory_path(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error(), "Directory path must stay inside the project");
    }
}

TEST_F(DirectoryTreeTest, CanonicalProjectPathKeepsTheTextAsReceived) {
    // The trailing blank belongs to the name here. Trimming, as directory paths get it, would
    // resolve another folder and quote another path in the message.
    const std::string missing = (root_ / "missing").string() + " ";
    const auto got = canonical_project_path(missing);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Failed to resolve project directory path '" + missing + "': No such file or directory");
    write("file.txt", "x");
    // Only existence matters at this step: a plain file resolves as well as a folder.
    EXPECT_EQ(canonical_project_path((repo_ / "file.txt").string()), repo_ / "file.txt");
}

TEST_F(DirectoryTreeTest, ProjectListingsByTheFileSystem) {
    const fs::path project = root_ / "plain";
    write_file(project / "README.md", "# r\n");
    write_file(project / "src/app/main.ts", "a\nb\n");
    fs::create_directories(project / "src/app/lib");
    fs::create_directories(project / "empty");
    write_file(project / "node_modules/x.js", "x");

    for (const auto* root : {"", ".", "./"}) {
        SCOPED_TRACE(root);
        // node_modules is left out. Child folders are not opened, so even the empty one shows
        // null, meaning "not counted", rather than 0.
        EXPECT_EQ(listed(project, root), (Lines{"d empty 0 null", "d src 0 null", "f README.md 0"}));
    }
    // A nested level brings its ancestors along: src at depth 0, src/app at 1, its children at 2.
    // The unread lib keeps both counts at null.
    EXPECT_EQ(listed(project, "src/app"),
              (Lines{"d src 0 null", "d src/app 1 null", "d src/app/lib 2 null", "f src/app/main.ts 2"}));
    // Now the folder itself has been read, so its count is a known 0.
    EXPECT_EQ(listed(project, "empty"), (Lines{"d empty 0 0"}));
    // A relative path that names a file gives no rows and no error, unlike an absolute one.
    EXPECT_EQ(listed(project, "README.md"), Lines{});
    // With lib gone, src/app holds nothing but one file, so its count becomes 1 and src can be
    // counted as well.
    fs::remove(project / "src/app/lib");
    const auto rows = list(project, "src/app/");
    ASSERT_TRUE(rows);
    EXPECT_EQ(outline(*rows), (Lines{"d src 0 1", "d src/app 1 1", "f src/app/main.ts 2"}));
    EXPECT_EQ(rows->back().line_count, 2u);

    const auto escaping = list(project, "src/../lib");
    ASSERT_FALSE(escaping);
    EXPECT_EQ(escaping.error(), "Directory path must stay inside the project");
    const auto missing = list(root_ / "nowhere", "src");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to resolve project directory path '" + (root_ / "nowhere").string() +
                                   "': No such file or directory");
}

TEST_F(DirectoryTreeTest, GitListsTrackedAndUntrackedButNotIgnoredFiles) {
    write(".gitignore", "ignored.txt\n");
    write("ignored.txt", "i");
    write("tracked.txt", "t");
    // The ignore rule has to exist before this commit, since Git goes on listing a file that is
    // already tracked, whatever .gitignore says.
    commit_all();
    write("untracked.txt", "u");
    EXPECT_EQ(listed(repo_, ""), (Lines{"f .gitignore 0", "f tracked.txt 0", "f untracked.txt 0"}));
}

TEST_F(DirectoryTreeTest, AbsoluteListings) {
    const fs::path p = root_ / "p";
    write_file(p / "a.txt", "a");
    write_file(p / "lib/b.txt", "b");
    // An absolute path may lie outside the project. Blanks around it are dropped, and the rows
    // carry absolute paths with the listed folder itself at depth 0.
    const auto rows = list(repo_, " " + p.string() + " ");
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ(outline(*rows), (Lines{"d " + p.string() + " 0 null", "d " + p.string() + "/lib 1 null",
                                     "f " + p.string() + "/a.txt 1"}));
    EXPECT_EQ((*rows)[0].id, "directory:" + p.string());
    EXPECT_EQ((*rows)[0].name, "p");
    EXPECT_GT((*rows)[0].modified_at, 0);
    EXPECT_EQ((*rows)[1].id, "directory:" + p.string() + "/lib");
    EXPECT_EQ((*rows)[2].id, "file:" + p.string() + "/a.txt");

    // Only files: the root row counts them.
    fs::create_directories(root_ / "flat");
    write_file(root_ / "flat/x", "x");
    EXPECT_EQ(listed(repo_, (root_ / "flat").string()), (Lines{"d " + (root_ / "flat").string() + " 0 1",
                                                               "f " + (root_ / "flat/x").string() + " 1"}));

    // ".." is allowed in an absolute path: it is resolved first, and the message quotes the
    // resolved p/a.txt.
    const auto file = list(repo_, (p / "lib/../a.txt").string());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "Directory path '" + (p / "a.txt").string() + "' is not a directory");
    const auto gone = list(repo_, (root_ / "gone").string());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Failed to resolve directory path '" + (root_ / "gone").string() +
                                "': No such file or directory");

    const auto top = list(repo_, "/");
    ASSERT_TRUE(top) << top.error();
    // The root has no last component to use as its name, so path and name are both "/". Its
    // children must not come out as "//etc".
    EXPECT_EQ(top->front().path, "/");
    EXPECT_EQ(top->front().name, "/");
    EXPECT_TRUE(std::ranges::any_of(*top, [](const auto& row) { return row.path == "/etc" && row.depth == 1; }));
}

TEST(AbsoluteDirectoryTreeEntry, RewritesPathIdAndDepth) {
    ProjectFileTreeEntry row;
    row.path = "lib\\x";
    row.id = "file:lib\\x";
    row.depth = 2;
    // The slashes at the end of the root and the backslash in the row are both normalised. Depth
    // grows by one, 2 to 3, because the root row takes depth 0.
    const auto moved = absolute_directory_tree_entry("/srv/p//", row);
    EXPECT_EQ(moved.path, "/srv/p/lib/x");
    EXPECT_EQ(moved.id, "file:/srv/p/lib/x");
    EXPECT_EQ(moved.depth, 3u);
    // An empty path stands for the root row, so no separator may follow the root in its id.
    row.path.clear();
    row.is_directory = true;
    EXPECT_EQ(absolute_directory_tree_entry("/srv/p", row).id, "directory:/srv/p");
}

} // namespace
} // namespace tovalo::commands::filesystem::project::project_files
