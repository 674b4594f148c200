// The verified manifest of one project's skill cache: per skill, what was
// verified, from where and when. A cached copy counts as verified only while
// its folder still hashes to the recorded value. No function here locks:
// callers serialise the readers and writers of one project's cache.
#pragma once

#include "services/skill_registry/types.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::verified_cache::manifest {

// The only format version read; stored manifests depend on it.
inline constexpr std::uint32_t kManifestSchemaVersion = 5;
inline constexpr std::string_view kManifestFileName = "verified-manifest.json";

// project_cache_dir / "verified-manifest.json".
std::filesystem::path manifest_path(const std::filesystem::path& cache_root,
                                    const std::filesystem::path& project_root);

// The manifest on disk, or a fresh empty one (this version, updated now) when
// the file is missing or unusable in any way. Never writes, never reports.
VerifiedManifest load_or_create_manifest(const std::filesystem::path& cache_root,
                                         const std::filesystem::path& project_root);

// Writes the manifest exactly as given (its "updatedAt" included), creating the
// project cache folder when missing. The file is replaced whole through the
// private-file write, so an interrupted write leaves the previous manifest.
// Errors: "failed to create manifest dir: {}", "failed to serialize manifest: {}",
// "failed to write manifest: {}".
std::expected<void, std::string> write_manifest(const std::filesystem::path& cache_root,
                                                const std::filesystem::path& project_root,
                                                const VerifiedManifest& manifest);

// The entries whose cached copy (project_skills_dir / entry name) still hashes
// to the entry's "sha256" within the bounds of discovery; in no promised
// order. Never fails.
std::vector<ManifestEntry> list_verified_project_skills(const std::filesystem::path& cache_root,
                                                        const std::filesystem::path& project_root);

// True when the entry still describes this discovered skill: equal hash, source
// path, source root, trust level and classification.
bool manifest_entry_matches_skill(const ManifestEntry& entry, const SkillRecord& skill);

// The file's text form: pretty JSON, two-space indentation, keys in a fixed
// order, no final newline. Fails only for text that is not UTF-8.
std::expected<std::string, std::string> manifest_to_text(const VerifiedManifest& manifest);
// Strict reading: unknown keys ignored; a key repeated in the manifest or in
// an entry, a missing required key or an ill-typed value is an error; a skill
// name repeated under "skills" keeps the later member. Any version is read.
Result<VerifiedManifest> manifest_from_text(std::string_view text);

} // namespace tovalo::services::skill_registry::verified_cache::manifest
