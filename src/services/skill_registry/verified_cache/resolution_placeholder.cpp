// Stands in for resolution and deletion until they are built: nothing
// resolves, and a deletion fails with the registry's "not available yet" text.
#include "services/skill_registry/verified_cache/resolution.hpp"

#include "services/skill_registry/verification/verify_skill.hpp"

namespace tovalo::services::skill_registry::verified_cache::resolution {

std::optional<std::filesystem::path> resolve_verified_skill(const std::filesystem::path&, const std::filesystem::path&,
                                                            std::string_view) {
    return std::nullopt;
}

std::expected<void, std::string> delete_skill(const std::filesystem::path&, const std::filesystem::path&,
                                              std::string_view, std::string_view) {
    return std::unexpected(std::string(kRegistryUnavailable));
}

} // namespace tovalo::services::skill_registry::verified_cache::resolution
