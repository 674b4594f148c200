// Stands in for the cache sync until it is built.
#include "services/skill_registry/verified_cache/sync.hpp"

#include "services/skill_registry/verification/verify_skill.hpp"

namespace tovalo::services::skill_registry::verified_cache::sync {

std::expected<SyncVerifiedSkillsResult, std::string> sync_verified_skills(
    const std::filesystem::path&, const std::filesystem::path&, const std::optional<std::vector<std::string>>&) {
    return std::unexpected(std::string(kRegistryUnavailable));
}

} // namespace tovalo::services::skill_registry::verified_cache::sync
