// Finding a skill's verified copy in the project's cache, and deleting a skill.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::skill_registry::verified_cache::resolution {

// The cached copy of `slug`, only while the manifest holds it and the copy
// still hashes to the recorded value; nothing in every other case.
std::optional<std::filesystem::path> resolve_verified_skill(const std::filesystem::path& cache_root,
                                                            const std::filesystem::path& project_root,
                                                            std::string_view slug);

// Removes the skill's source folder in `scope` ("project" or "global"), then
// its cached copy and manifest entry. Blocking; callers hold the project alone.
std::expected<void, std::string> delete_skill(const std::filesystem::path& cache_root,
                                              const std::filesystem::path& project_root, std::string_view slug,
                                              std::string_view scope);

} // namespace tovalo::services::skill_registry::verified_cache::resolution
