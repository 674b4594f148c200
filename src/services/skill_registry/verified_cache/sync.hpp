// Installing a project's verified skills into its verified cache.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::services::skill_registry::verified_cache::sync {

// What one sync did; the sync command answers it unchanged.
struct SyncVerifiedSkillsResult {
    std::vector<std::string> copied_paths;   // cache copies made by this run, lossy UTF-8
    std::string manifest_path;               // lossy UTF-8
    std::uint64_t discovered_count = 0;      // before the selection by name
    std::vector<std::string> unverified_names;

    bool operator==(const SyncVerifiedSkillsResult&) const = default;
};

// Discovers the project's skills, keeps those named in `selection` (all when
// none; an empty list keeps none), verifies what changed and installs each
// passing skill with its manifest entry. Blocking; callers serialise it with
// every other use of the project's cache.
std::expected<SyncVerifiedSkillsResult, std::string> sync_verified_skills(
    const std::filesystem::path& cache_root, const std::filesystem::path& project_root,
    const std::optional<std::vector<std::string>>& selection);

} // namespace tovalo::services::skill_registry::verified_cache::sync
