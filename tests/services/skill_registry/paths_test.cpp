/*
 * Checks where skills and project caches are placed: the user's skill root hangs off HOME, the
 * project's off the project folder, and a project's cache folder is named by a hash of the
 * project's path. The cases compare returned paths with ones built by hand, for a folder that
 * exists, for other spellings of it and for one that is missing.
 */
#include "services/skill_registry/paths.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "utils/content/hashing.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::skill_registry::paths {
namespace {

namespace fs = std::filesystem;

TEST(SkillPaths, UserRootIsBelowTheHomeDirectory) {
    testing::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(user_skill_roots(), std::vector<fs::path>{"/home/someone/.agents/skills"});
    EXPECT_EQ(project_skill_root("/work/p"), fs::path("/work/p/.agents/skills"));
}

TEST(SkillPaths, ProjectCacheIsKeyedByTheCanonicalProjectPath) {
    testing::TempDir tmp;
    const fs::path project = tmp.path() / "project";
    fs::create_directories(project);
    fs::create_directory_symlink(project, tmp.path() / "link");
    const fs::path cache_root = tmp.path() / "cache";

    const fs::path dir = project_cache_dir(cache_root, project);
    EXPECT_EQ(dir.parent_path(), cache_root / "skill-cache");
    // The key is the SHA-256 of the canonical path's text.
    EXPECT_EQ(dir.filename(), utils::content::sha256_hash(fs::canonical(project).native()));
    // The link and the dotted spelling both resolve to the same folder, so they must share one
    // cache; hashing the text as given would split it.
    EXPECT_EQ(project_cache_dir(cache_root, tmp.path() / "link"), dir);
    EXPECT_EQ(project_cache_dir(cache_root, tmp.path() / "." / "project"), dir);
    EXPECT_EQ(project_skills_dir(cache_root, project), dir / "skills");
    // Working out the paths must not create anything: the cache root is still absent after all the
    // calls above.
    EXPECT_FALSE(fs::exists(cache_root));

    // A missing folder is keyed by the path as given: two spellings, two keys.
    const fs::path missing = project_cache_dir(cache_root, "/no/such/project");
    EXPECT_EQ(missing, cache_root / "skill-cache" / utils::content::sha256_hash(std::string_view("/no/such/project")));
    EXPECT_NE(project_cache_dir(cache_root, "/no/such/./project"), missing);
}

} // namespace
} // namespace tovalo::services::skill_registry::paths
