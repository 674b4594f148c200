// The skill registry as the project skill commands call it. Every operation
// defaults to the registry's own function; the program may register another
// implementation in the application handle's shared state (tests script one
// there), and callers take it from there when it is present.
#pragma once

#include "services/skill_registry/types.hpp"
#include "services/skill_registry/verification/verify_skill.hpp"
#include "services/skill_registry/verified_cache/sync.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::skill_registry {

using verified_cache::sync::SyncVerifiedSkillsResult;

class SkillRegistry {
public:
    virtual ~SkillRegistry();

    virtual std::vector<SkillRecord> discover_local_skills(const std::filesystem::path& project_root) const;
    virtual std::vector<ManifestEntry> list_verified_project_skills(const std::filesystem::path& cache_root,
                                                                    const std::filesystem::path& project_root) const;
    virtual bool manifest_entry_matches_skill(const ManifestEntry& entry, const SkillRecord& skill) const;
    // Within the bounds discovery hashes in: nothing for a folder past them.
    virtual std::optional<std::string> hash_skill_directory(const std::filesystem::path& skill_dir) const;
    virtual std::optional<std::filesystem::path> resolve_verified_skill(const std::filesystem::path& cache_root,
                                                                        const std::filesystem::path& project_root,
                                                                        std::string_view slug) const;
    virtual VerificationResult verify_skill(const std::filesystem::path& skill_dir) const;
    virtual std::expected<SyncVerifiedSkillsResult, std::string> sync_verified_skills(
        const std::filesystem::path& cache_root, const std::filesystem::path& project_root,
        const std::optional<std::vector<std::string>>& selection) const;
    virtual std::expected<void, std::string> delete_skill(const std::filesystem::path& cache_root,
                                                          const std::filesystem::path& project_root,
                                                          std::string_view slug, std::string_view scope) const;
    virtual std::vector<std::filesystem::path> user_skill_roots() const;
};

// The registered registry of `app`, else the registry's own functions.
std::shared_ptr<const SkillRegistry> skill_registry_of(const platform::shell::AppHandle& app);

} // namespace tovalo::services::skill_registry
