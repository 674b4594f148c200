// Installing a project's verified skills into its verified cache.
#pragma once

#include "services/skill_registry/types.hpp"
#include "services/skill_registry/verification/verify_skill.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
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

using SkillVerifier = std::function<VerificationResult(const std::filesystem::path& skill_dir)>;

// The same with another verification (tests count and script it).
std::expected<SyncVerifiedSkillsResult, std::string> sync_verified_skills(
    const std::filesystem::path& cache_root, const std::filesystem::path& project_root,
    const std::optional<std::vector<std::string>>& selection, const SkillVerifier& verify);

struct VerifiedSkillWorkItem {
    SkillRecord skill;
    VerificationResult verification;
};

// skills folder / name, refused for a name that is not a slug ("refusing unsafe
// skill name: {}") or a path whose parent is not the skills folder.
std::expected<std::filesystem::path, std::string> skill_target_dir(const std::filesystem::path& skills_dir,
                                                                   std::string_view name);

// The records named in `requested`, in their order.
std::vector<SkillRecord> select_requested_skills(std::vector<SkillRecord> records,
                                                 const std::set<std::string>& requested);

// Verifies every record's folder on a bounded set of threads; the items come
// back in input order. A verification that throws contributes no item.
std::vector<VerifiedSkillWorkItem> verify_skills_in_parallel(std::span<const SkillRecord> records,
                                                             const SkillVerifier& verify);

// Drops the entries not kept: with a request, only requested names; without
// one, every name. Cached copies are left on disk.
void prune_manifest(VerifiedManifest& manifest, const std::optional<std::set<std::string>>& requested,
                    const std::set<std::string>& kept);

} // namespace tovalo::services::skill_registry::verified_cache::sync
