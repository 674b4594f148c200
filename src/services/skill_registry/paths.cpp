/*
 * Joins fixed folder names onto a given base. project_skills_dir extends project_cache_dir, so
 * both depend on the same project key.
 */
#include "services/skill_registry/paths.hpp"

#include "platform/fs/home_dir.hpp"
#include "platform/text/utf8.hpp"
#include "utils/content/hashing.hpp"
#include "utils/filesystem/operations.hpp"

#include <algorithm>
#include <system_error>

namespace tovalo::services::skill_registry::paths {

namespace fs = std::filesystem;

namespace {

fs::path skill_root_below(const fs::path& base) { return base / ".agents" / "skills"; }

} // namespace

fs::path project_skill_root(const fs::path& project_root) { return skill_root_below(project_root); }

std::vector<fs::path> user_skill_roots() {
    return {skill_root_below(platform::fs::home_dir().value_or(fs::path(".")))};
}

fs::path project_cache_dir(const fs::path& cache_root, const fs::path& project_root) {
    std::error_code ec;
    // Resolved first so that a project reached through a link or a path with ".." gets the same
    // key as its real path.
    fs::path canonical = fs::canonical(project_root, ec);
    if (ec) canonical = project_root;
    const std::string key = utils::content::sha256_hash(platform::text::from_utf8_lossy(canonical.native()));
    return cache_root / "skill-cache" / key;
}

fs::path project_skills_dir(const fs::path& cache_root, const fs::path& project_root) {
    return project_cache_dir(cache_root, project_root) / "skills";
}

bool lies_under(const fs::path& target, const fs::path& root) {
    // The root's iterator reaches its end only when each of its components matched. Components are
    // compared as written, so callers wanting links or ".." resolved must do that first.
    auto [root_end, target_end] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    return root_end == root.end();
}

} // namespace tovalo::services::skill_registry::paths
