/*
 * Checks the resolver that ties paths to one project directory on a real file tree with symbolic
 * links. Construction is the gate: from_project_directory refuses doubtful roots, and the other
 * tests start from an accepted one. Three kinds of lookup follow, a lexical one that ignores the
 * disk, one for existing entries, and one for existing files that may also lie outside the
 * workspace.
 */
#include "chat/presentation/content/files/path_resolver/workspace_path_resolver.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tovalo::chat::presentation::content::files::path_resolver {
namespace {

namespace fs = std::filesystem;

// A workspace with src/main.rs and a folder, a file outside it, a symbolic
// link to the workspace and a fake home with a credential folder.
class WorkspaceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary directory may itself sit behind a symbolic link, as on macOS. The resolver
        // refuses roots reached through links, so an unresolved base would make workspace() fail.
        base_ = fs::canonical(temp_.path());
        fs::create_directories(base_ / "ws" / "src");
        fs::create_directories(base_ / "ws" / "folder");
        fs::create_directories(base_ / "outside");
        fs::create_directories(base_ / "home" / ".ssh" / "proj");
        std::ofstream(base_ / "ws" / "src" / "main.rs") << "fn main() {}\n";
        std::ofstream(base_ / "outside" / "x.rs") << "x\n";
        fs::create_directory_symlink(base_ / "ws", base_ / "link");
        // The link's own path is inside the workspace while its target is outside.
        fs::create_symlink(base_ / "outside" / "x.rs", base_ / "ws" / "linked.rs");
    }

    std::string at(const std::string& relative) const { return (base_ / relative).native(); }
    // Builds a new resolver on each call; tests must check it before use.
    std::optional<WorkspacePathResolver> workspace() const {
        return WorkspacePathResolver::from_project_directory(at("ws"), at("home"));
    }

    testing::TempDir temp_;
    // Empty until SetUp runs, so at() gives usable paths from then on.
    fs::path base_;
};

TEST_F(WorkspaceFixture, RefusedProjectDirectories) {
    const std::optional<std::string> home = at("home");
    // In order: no value, blank, relative, a link itself, a path through a link, a credential
    // folder, a path with .., a missing folder, and the file system root.
    for (const std::optional<std::string>& directory :
         {std::optional<std::string>(), std::optional<std::string>("  "), std::optional<std::string>("ws"),
          std::optional<std::string>(at("link")), std::optional<std::string>(at("link") + "/src"),
          std::optional<std::string>(at("home") + "/.ssh/proj"), std::optional<std::string>(at("ws") + "/../ws"),
          std::optional<std::string>(at("missing")), std::optional<std::string>("/")}) {
        EXPECT_FALSE(WorkspacePathResolver::from_project_directory(directory, home)) << directory.value_or("(none)");
    }
    // Without a home the credential-folder check cannot apply.
    EXPECT_TRUE(WorkspacePathResolver::from_project_directory(at("home") + "/.ssh/proj", std::nullopt));
}

TEST_F(WorkspaceFixture, AcceptedDirectoryIsTrimmedAndCanonical) {
    const auto resolver = WorkspacePathResolver::from_project_directory("  " + at("ws") + "/  ", at("home"));
    ASSERT_TRUE(resolver);
    EXPECT_EQ(resolver->root(), at("ws"));
}

TEST_F(WorkspaceFixture, NormalizesPathsLexically) {
    const auto resolver = workspace();
    ASSERT_TRUE(resolver);
    // Nothing is looked up, so src/new.rs passes although it does not exist. The .. case climbs
    // above the root and is refused, as is the root itself, which leaves no file name.
    struct Case {
        std::string path;
        std::optional<std::string> normalized;
    } cases[] = {
        {"src/main.rs:3", "src/main.rs"},
        {at("ws") + "/src//./new.rs", "src/new.rs"},
        {"./a/./b", "a/b"},
        {at("outside") + "/x.rs", std::nullopt},
        {"src/../../x", std::nullopt},
        {at("ws"), std::nullopt},
        {".", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolver->normalize_workspace_file_path(c.path), c.normalized) << c.path;
}

TEST_F(WorkspaceFixture, ResolvesWhatExists) {
    const auto resolver = workspace();
    ASSERT_TRUE(resolver);
    // The second half of the pair tells whether the entry is a folder.
    EXPECT_EQ(resolver->resolve_path("src/main.rs", false), std::pair(std::string("src/main.rs"), false));
    EXPECT_EQ(resolver->resolve_path("folder/", true), std::pair(std::string("folder"), true));
    // The flag decides whether a folder may be the answer: with false this existing folder gives
    // nothing, with true the line above finds it.
    EXPECT_EQ(resolver->resolve_path("folder", false), std::nullopt);
    EXPECT_EQ(resolver->resolve_path("src/none.rs", true), std::nullopt);
    // The name inside the workspace is returned, not the link's target outside it.
    EXPECT_EQ(resolver->resolve_path("linked.rs", false), std::pair(std::string("linked.rs"), false));
}

TEST_F(WorkspaceFixture, ExistingFilesInsideRelativeOutsideCanonical) {
    const auto resolver = workspace();
    ASSERT_TRUE(resolver);
    EXPECT_EQ(resolver->resolve_existing_file_path(at("ws") + "/src/main.rs"), "src/main.rs");
    // Reached through the link, the file still gets its workspace-relative name, because the
    // comparison uses the resolved path.
    EXPECT_EQ(resolver->resolve_existing_file_path(at("link") + "/src/main.rs"), "src/main.rs");
    EXPECT_EQ(resolver->resolve_existing_file_path(at("outside") + "/x.rs"), at("outside") + "/x.rs");
    // Outside the root the answer is absolute and free of .. segments.
    EXPECT_EQ(resolver->resolve_existing_file_path(at("outside") + "/../outside/x.rs"), at("outside") + "/x.rs");
    EXPECT_EQ(resolver->resolve_existing_file_path("src/main.rs"), "src/main.rs");
    EXPECT_EQ(resolver->resolve_existing_file_path("folder"), std::nullopt);
    EXPECT_EQ(resolver->resolve_existing_file_path(at("ws") + "/folder"), std::nullopt);
    EXPECT_EQ(resolver->resolve_existing_file_path("src/none.rs"), std::nullopt);
    // The length 13 is explicit so that the NUL and the x behind it reach the resolver; a plain
    // literal would stop at the existing src/main.rs and succeed.
    EXPECT_EQ(resolver->resolve_existing_file_path(std::string("src/main.rs\0x", 13)), std::nullopt);
}

} // namespace
} // namespace tovalo::chat::presentation::content::files::path_resolver
