// The rows of a project file tree built from file records and bare directories.
#include "commands/filesystem/project/project_files/tree_entries.hpp"

#include "commands/filesystem/git/git_repo.hpp"
#include "commands/filesystem/project/project_files/tree_outline.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovalo::commands::filesystem::project::project_files {
namespace {

namespace fs = std::filesystem;
using tovalo::testing::run_git_task;
using tovalo::testing::write_file;

// Turns file records and bare directories into the rows of a file tree and checks their order,
// depth and counts. file() supplies records with fixed times and line counts, and most layouts are
// compared as outline text, where "d src 0 2" is a directory at depth 0 with two files below it.
// One test pins the JSON text, and the last one starts from workspace entries and real files to
// check when lines are counted.
runtime::ProjectFileInfo file(std::string path, std::uint64_t size = 1) {
    runtime::ProjectFileInfo info;
    info.path = path;
    info.relative_path = path;
    // Looks for both separators, so that "src\lib\x.c" is named "x.c".
    const auto slash = path.find_last_of("/\\");
    info.name = slash == std::string::npos ? path : path.substr(slash + 1);
    info.size = size;
    info.modified_at = 42;
    info.line_count = 3;
    return info;
}



TEST(ProjectFileTree, Layouts) {
    struct Case {
        std::string name;
        std::vector<std::string> directories;
        std::vector<std::string> files;
        Lines rows;
    };
    // At each level directories come before files, so src/util precedes src/main.rs, and src
    // counts both files beneath it. A directory listed by itself has a null count, and so do its
    // ancestors, even when files below them are known. Directories sort by bytes ("Zeta" before
    // "alpha"), files without regard to case ("alpha.txt" before "Zeta.txt").
    const std::vector<Case> cases = {
        {"nothing", {}, {}, {}},
        {"nested files",
         {},
         {"README.md", "src/main.rs", "src/util/io.rs"},
         {"d src 0 2", "d src/util 1 1", "f src/util/io.rs 2", "f src/main.rs 1", "f README.md 0"}},
        {"a listed directory makes its ancestors unknown",
         {"src/gen"},
         {"src/a.txt"},
         {"d src 0 null", "d src/gen 1 null", "f src/a.txt 1"}},
        {"directories in byte order, files without case",
         {"alpha", "Zeta"},
         {"Zeta.txt", "alpha.txt"},
         {"d Zeta 0 null", "d alpha 0 null", "f alpha.txt 0", "f Zeta.txt 0"}},
        {"backslashes", {}, {"src\\lib\\x.c"}, {"d src 0 1", "d src/lib 1 1", "f src/lib/x.c 2"}},
        {"empty file paths are left out", {"  ", "/"}, {"", " / / ", "a"}, {"f a 0"}},
        {"a listed directory that also holds a file", {"src"}, {"src/a.txt"}, {"d src 0 null", "f src/a.txt 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<runtime::ProjectFileInfo> files;
        for (const auto& path : c.files) files.push_back(file(path));
        EXPECT_EQ(outline(build_project_file_tree_entries_with_directories(c.directories, std::move(files))), c.rows);
    }
}

TEST(ProjectFileTree, RowsAsThePageGetsThem) {
    auto logo = file("img/logo.png", 10);
    logo.is_binary = true;
    logo.line_count.reset();
    // The spaces around " App.JS " go from the path and the id but stay in the name. The folder
    // row is made up from the logo's path and keeps size and time at 0 instead of taking over 10
    // and 42.
    const auto rows = build_project_file_tree_entries_with_directories({}, {file(" App.JS "), file("app.js"), logo});
    EXPECT_EQ(to_json_text(rows),
              R"([{"id":"directory:img","path":"img","name":"img","depth":0,"isDirectory":true,)"
              R"("descendantFileCount":1,"size":0,"lineCount":null,"modifiedAt":0,"isBinary":false,"fileType":"directory"},)"
              R"({"id":"file:img/logo.png","path":"img/logo.png","name":"logo.png","depth":1,"isDirectory":false,)"
              R"("descendantFileCount":null,"size":10,"lineCount":null,"modifiedAt":42,"isBinary":true,"fileType":"binary"},)"
              R"({"id":"file:App.JS","path":"App.JS","name":" App.JS ","depth":0,"isDirectory":false,)"
              R"("descendantFileCount":null,"size":1,"lineCount":3,"modifiedAt":42,"isBinary":false,"fileType":"file"},)"
              R"({"id":"file:app.js","path":"app.js","name":"app.js","depth":0,"isDirectory":false,)"
              R"("descendantFileCount":null,"size":1,"lineCount":3,"modifiedAt":42,"isBinary":false,"fileType":"javascript"}])");
}

TEST(ProjectFileTree, PathComponents) {
    // Outer spaces and empty parts vanish, and both separators split.
    EXPECT_EQ(path_components(" src\\app//main.ts "), (Lines{"src", "app", "main.ts"}));
    // Dots are kept as ordinary parts; nothing is resolved.
    EXPECT_EQ(path_components("./a/../b"), (Lines{".", "a", "..", "b"}));
    EXPECT_EQ(path_components(" / "), Lines{});
}

TEST(ProjectFileTree, LineCountsOnlyForListingsOfAtMostThreeHundredFiles) {
    tovalo::testing::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    std::vector<utils::workspace::WorkspacePathEntry> entries;
    // One file more than the limit, so that a single set serves both sides of it.
    for (int i = 0; i < 301; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        write_file(root / name, "a\nb\n");
        entries.push_back({name, false});
    }
    fs::create_directories(root / "dir");
    // Must stay last, because the slices below are taken from the end and each has to include it.
    entries.push_back({"dir", true});
    for (const std::size_t count : {300u, 301u}) {
        SCOPED_TRACE(count);
        // Takes the last `count` files and the directory: of 302 entries, a count of 300 starts at
        // index 1 and a count of 301 at index 0. The directory does not use up the limit, since
        // 300 files beside it are still counted.
        std::vector<utils::workspace::WorkspacePathEntry> listed(entries.end() - 1 - count, entries.end());
        const auto rows = run_git_task(build_tree_entries_from_workspace_entries(listed, root, true));
        ASSERT_EQ(rows.size(), count + 1);
        EXPECT_EQ(rows.front().path, "dir");
        EXPECT_EQ(rows.front().descendant_file_count, std::nullopt);
        // Starts after the directory row, which comes first. Each file holds "a\nb\n", hence 2
        // lines; with 301 files none of them gets a count.
        for (std::size_t i = 1; i < rows.size(); ++i)
            EXPECT_EQ(rows[i].line_count, count == 300 ? std::optional<std::uint64_t>(2) : std::nullopt);
    }
}

} // namespace
} // namespace tovalo::commands::filesystem::project::project_files
