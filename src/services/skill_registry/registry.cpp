/*
 * Connects the virtual SkillRegistry interface to the free functions that do the work in
 * source_scan, verification, verified_cache and paths. The methods pass their arguments on and
 * keep nothing between calls, so one instance can serve many callers. skill_registry_of chooses
 * the instance: the one registered in the application handle if there is one, otherwise a shared
 * default.
 */
#include "services/skill_registry/registry.hpp"

#include "platform/shell/app_handle.hpp"
#include "services/skill_registry/paths.hpp"
#include "services/skill_registry/source_scan/directory_hash.hpp"
#include "services/skill_registry/source_scan/discovery.hpp"
#include "services/skill_registry/verified_cache/manifest.hpp"
#include "services/skill_registry/verified_cache/resolution.hpp"

namespace tovalo::services::skill_registry {

namespace fs = std::filesystem;

SkillRegistry::~SkillRegistry() = default;

std::vector<SkillRecord> SkillRegistry::discover_local_skills(const fs::path& project_root) const {
    return source_scan::discover_local_skills(project_root);
}

std::vector<ManifestEntry> SkillRegistry::list_verified_project_skills(const fs::path& cache_root,
                                                                       const fs::path& project_root) const {
    return verified_cache::manifest::list_verified_project_skills(cache_root, project_root);
}

bool SkillRegistry::manifest_entry_matches_skill(const ManifestEntry& entry, const SkillRecord& skill) const {
    return verified_cache::manifest::manifest_entry_matches_skill(entry, skill);
}

std::optional<std::string> SkillRegistry::hash_skill_directory(const fs::path& skill_dir) const {
    // Goes through bounded_skill_hash, not the one-argument source_scan::hash_skill_directory,
    // which uses default bounds. Whatever prevented the hash, the caller only learns that there is
    // none.
    auto hash = source_scan::bounded_skill_hash(skill_dir);
    if (!hash) return std::nullopt;
    return std::move(*hash);
}

std::optional<fs::path> SkillRegistry::resolve_verified_skill(const fs::path& cache_root, const fs::path& project_root,
                                                              std::string_view slug) const {
    return verified_cache::resolution::resolve_verified_skill(cache_root, project_root, slug);
}

VerificationResult SkillRegistry::verify_skill(const fs::path& skill_dir) const {
    return verification::verify_skill(skill_dir);
}

std::expected<SyncVerifiedSkillsResult, std::string> SkillRegistry::sync_verified_skills(
    const fs::path& cache_root, const fs::path& project_root, const std::optional<std::vector<std::string>>& selection) const {
    return verified_cache::sync::sync_verified_skills(cache_root, project_root, selection);
}

std::expected<void, std::string> SkillRegistry::delete_skill(const fs::path& cache_root, const fs::path& project_root,
                                                             std::string_view slug, std::string_view scope) const {
    return verified_cache::resolution::delete_skill(cache_root, project_root, slug, scope);
}

std::vector<fs::path> SkillRegistry::user_skill_roots() const { return paths::user_skill_roots(); }

// The handle is asked on each call, so a registry registered later is used from then on, while
// pointers handed out earlier keep their instance alive.
std::shared_ptr<const SkillRegistry> skill_registry_of(const platform::shell::AppHandle& app) {
    if (auto registered = app.try_state<SkillRegistry>()) return registered;
    // Built once, on the first call that finds nothing registered; initialising a local static is
    // thread-safe. Sharing it is possible because the class has no data members.
    static const auto linked = std::make_shared<const SkillRegistry>();
    return linked;
}

} // namespace tovalo::services::skill_registry
