// A project's trees, workspaces and cached skills through the remote API: the
// shared listing services behind them, and the directory tree kept inside
// the project.
#include "files_fixture.hpp"

#include "services/skill_registry/registry.hpp"

#include <unistd.h>

#include <map>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using RemoteProjectTrees = FilesNamespaceTest;

// Keeps the rows in the order of the answer, so a comparison also checks the sort. A refusal has
// no "entries", and at() then throws, which fails the test instead of passing for an empty tree.
std::vector<std::string> paths(const json& answer) {
    std::vector<std::string> out;
    for (const auto& row : answer.at("entries")) out.push_back(row.at("path"));
    return out;
}

TEST_F(RemoteProjectTrees, TheWholeTreeHasNoLineCountsWhileADirectoryTreeMayAskForThem) {
    write_file(project_ / "README.md", "a\nb\n");
    write_file(project_ / "src" / "main.rs", "fn main() {}\n");
    write_file(project_ / "src" / "util" / "io.rs", "x");
    init_repository(project_);
    commit_all(project_);

    const json tree = ask("files.listTree", {{"projectDirectory", project_.string()}});
    // Depth first, with directories ahead of files at each level: src/util and what it holds come
    // before src/main.rs, and README.md, a file at the root, comes last.
    EXPECT_EQ(paths(tree), (std::vector<std::string>{"src", "src/util", "src/util/io.rs", "src/main.rs", "README.md"}));
    // The key has to be present with a null value: operator[] on a const row may not be used for a
    // key that is absent.
    for (const auto& row : tree["entries"]) EXPECT_TRUE(row["lineCount"].is_null()) << row;
    // Files at any depth count and directories do not: src/main.rs and src/util/io.rs make 2, with
    // src/util itself left out.
    EXPECT_EQ(tree["entries"][0]["descendantFileCount"], 2);
    // Members in ascending order, like every answer of the namespace.
    EXPECT_EQ(tree["entries"][0].begin().key(), "depth");

    // Takes the params by value, so each call adds the project to its own copy. A path without a
    // row gives the string "no row", which equals neither a number nor null, so a missing row
    // cannot pass for a row without a count.
    const auto line_count = [&](json params, std::string_view path) {
        params["projectDirectory"] = project_.string();
        for (const auto& row : ask("files.listDirectoryTree", params)["entries"])
            if (row["path"] == path) return row["lineCount"];
        return json("no row");
    };
    EXPECT_EQ(line_count({{"path", ""}, {"includeLineCounts", true}}, "README.md"), 2);
    // An explicit false and an explicit null both leave the count null.
    for (const json& flag : {json(false), json(nullptr)})
        EXPECT_EQ(line_count({{"path", ""}, {"includeLineCounts", flag}}, "README.md"), nullptr);
    // A path of blanks lists the project's root, as the empty path does: README.md has its row,
    // and its count is null because no flag was sent.
    EXPECT_EQ(line_count({{"path", "   "}}, "README.md"), nullptr);
    // The blanks around src are dropped, and the row is still named from the project's root,
    // src/main.rs and not main.rs.
    EXPECT_EQ(line_count({{"path", " src "}, {"includeLineCounts", true}}, "src/main.rs"), 1);
    // A directory asked for by its absolute path gives rows with absolute paths.
    EXPECT_EQ(line_count({{"path", (project_ / "src").string()}, {"includeLineCounts", true}},
                         (project_ / "src" / "main.rs").string()),
              1);
}

TEST_F(RemoteProjectTrees, LinesAreCountedOnlyInRegularFilesInsideTheProject) {
    write_file(project_ / "inside.txt", "a\nb\n");
    write_file(outside_ / "secret.txt", "1\n2\n3\n");
    // The target has three lines, so a count of 3 on this row would mean the link had been
    // followed out of the project.
    fs::create_symlink(outside_ / "secret.txt", project_ / "out.txt");
    fs::create_symlink(project_ / "inside.txt", project_ / "alias.txt");
    init_repository(project_);
    // Looking up an absent path in this map inserts a null, which would equal the null expected of
    // the links. That is why each link's row is asserted to exist before its count is compared.
    std::map<std::string, json> counts;
    for (const auto& row :
         ask("files.listDirectoryTree", {{"projectDirectory", project_.string()}, {"path", ""}, {"includeLineCounts", true}})["entries"])
        counts[row["path"]] = row["lineCount"];
    EXPECT_EQ(counts["inside.txt"], 2);
    // A link is a file of its own to a phone, wherever it leads.
    ASSERT_TRUE(counts.contains("alias.txt"));
    EXPECT_EQ(counts["alias.txt"], nullptr);
    ASSERT_TRUE(counts.contains("out.txt"));
    EXPECT_EQ(counts["out.txt"], nullptr);
}

TEST_F(RemoteProjectTrees, ADirectoryTreeStaysInsideItsProject) {
    write_file(project_ / "a.txt", "a");
    write_file(outside_ / "other" / "b.txt", "b");
    fs::create_directory_symlink(outside_ / "other", project_ / "linked");
    const std::string project = project_.string();
    const auto tree = [&](std::string path) {
        return ask("files.listDirectoryTree", {{"projectDirectory", project}, {"path", std::move(path)}});
    };
    EXPECT_EQ(tree((outside_ / "other").string()), refusal(-32602, kOutside));
    EXPECT_EQ(tree(home_.string()), refusal(-32602, kOutside));
    // The text of this path stays in the project; only following the link shows that it leads out.
    EXPECT_EQ(tree("linked"), refusal(-32602, kOutside));
    EXPECT_EQ(tree("../"), refusal(-32602, kOutside));
    // Inside the project the resolution says why, in the desktop's words.
    EXPECT_EQ(tree((project_ / "a.txt").string()), refusal(-32602, "Path is not a directory"));
    EXPECT_EQ(tree((project_ / "missing").string()), refusal(-32602, "This file is not on the desktop now."));
    // The project's own absolute path counts as inside it, and the first row is then the project
    // directory itself.
    EXPECT_EQ(tree(project)["entries"][0]["id"], "directory:" + project);
}

TEST_F(RemoteProjectTrees, WorkspacesNameTheMainWorktreeAsTheProjectRoot) {
    write_file(project_ / "a.txt", "a");
    init_repository(project_);
    commit_all(project_);
    const fs::path linked = outside_ / "feature";
    // The new branch starts from the current commit, so the commit above has to come first.
    git(project_, {"worktree", "add", "-q", "-b", "feature", linked.string()});
    know(linked);

    // From the linked worktree its own row comes first, and the main
    // worktree's row ends with a separator as every other worktree's does.
    for (const auto& [directory, root] : {std::pair{project_, project_.string()}, std::pair{linked, project_.string() + "/"}}) {
        const json answer = ask("files.listWorkspaces", {{"projectDirectory", directory.string()}});
        ASSERT_EQ(answer["workspaces"].size(), 2u) << answer;
        // The first row is the worktree the call was made from: the main one when asked from the
        // project, not the main one when asked from the linked folder.
        EXPECT_EQ(answer["workspaces"][0]["isMainWorktree"], directory == project_);
        EXPECT_EQ(answer["projectRootDirectory"], root) << directory;
        // The root must match the main worktree's row character for character, with the trailing
        // separator when there is one.
        for (const auto& workspace : answer["workspaces"])
            if (workspace["isMainWorktree"] == true) EXPECT_EQ(workspace["projectDirectory"], answer["projectRootDirectory"]);
    }
    // A folder outside any repository still gets one workspace, itself, which is also its root.
    const fs::path plain = outside_ / "plain";
    fs::create_directories(plain);
    know(plain);
    const json single = ask("files.listWorkspaces", {{"projectDirectory", plain.string()}});
    EXPECT_EQ(single["workspaces"].size(), 1u);
    EXPECT_EQ(single["workspaces"][0]["isGitRepo"], false);
    EXPECT_EQ(single["projectRootDirectory"], single["workspaces"][0]["projectDirectory"]);
}

TEST_F(RemoteProjectTrees, CachedSkillsAreListedWithSlugNameAndPathAlone) {
    // Before any sync the answer is an empty list, not a refusal or a null.
    EXPECT_EQ(ask("files.listProjectSkills", {{"projectDirectory", project_.string()}}), json({{"skills", json::array()}}));

    write_file(project_ / ".agents" / "skills" / "alpha" / "SKILL.md", "---\nname: alpha\ndescription: Does one thing\n---\nBody\n");
    const auto synced = services::skill_registry::SkillRegistry().sync_verified_skills(dirs().local_data, project_, std::nullopt);
    ASSERT_TRUE(synced) << synced.error();
    const json skills = ask("files.listProjectSkills", {{"projectDirectory", project_.string()}});
    ASSERT_EQ(skills["skills"].size(), 1u) << skills;
    const json& alpha = skills["skills"][0];
    // With the three keys checked below, this size rules out any further member, such as the
    // description that SKILL.md does carry.
    EXPECT_EQ(alpha.size(), 3u);
    EXPECT_EQ(alpha["slug"], "alpha");
    EXPECT_EQ(alpha["name"], "alpha");
    EXPECT_FALSE(alpha.contains("description"));
    EXPECT_TRUE(alpha["path"].get<std::string>().ends_with("SKILL.md")) << alpha;
}

TEST_F(RemoteProjectTrees, AVerifiedSkillGivenAHugeFileIsLeftOutWithoutReadingIt) {
    for (const char* slug : {"alpha", "beta"})
        write_file(project_ / ".agents" / "skills" / slug / "SKILL.md",
                   fmt::format("---\nname: {}\ndescription: Does one thing\n---\nBody\n", slug));
    const auto synced = services::skill_registry::SkillRegistry().sync_verified_skills(dirs().local_data, project_, std::nullopt);
    ASSERT_TRUE(synced) << synced.error();
    // Both skills are listed before the huge file exists, so the one missing afterwards is missing
    // because of that file.
    ASSERT_EQ(ask("files.listProjectSkills", {{"projectDirectory", project_.string()}})["skills"].size(), 2u);

    // Sparse: it costs no disk, and read whole it would take many seconds.
    const fs::path blob = project_ / ".agents" / "skills" / "alpha" / "blob.bin";
    const int fd = ::open(blob.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The shift is done in 64 bits because 16 << 30, or 17,179,869,184 bytes, does not fit a
    // 32-bit int.
    ASSERT_EQ(::ftruncate(fd, std::int64_t{16} << 30), 0) << std::strerror(errno);
    ::close(fd);

    const auto started = std::chrono::steady_clock::now();
    const json skills = ask("files.listProjectSkills", {{"projectDirectory", project_.string()}});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(skills["skills"].size(), 1u) << skills;
    EXPECT_EQ(skills["skills"][0]["slug"], "beta");
    // Reading 16 GiB within this limit would take more than 5 GiB a second, so a listing that read
    // the file would overrun it on ordinary hardware.
    EXPECT_LT(took, 3s) << "the listing read the huge file";
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
