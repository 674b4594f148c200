// Skill folders reached from the allowed skill roots: the catalog, the cached
// listing, verification and deletion bodies, and the check that a folder named
// by the interface is a direct skill of an allowed root or a staged external
// skill of the project.
#pragma once

#include "commands/project/skills/catalog.hpp"
#include "commands/project/skills/cases/project_skill_dir/project_skill_dir.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tovalo::commands::project::skills::cases::direct_skill_roots {

using project_skill_dir::Registry;
using project_skill_dir::SkillEntry;
using project_skill_dir::SkillListResult;
using project_skill_dir::SkillRegistry;
using project_skill_dir::SkillReader;
using project_skill_dir::SkillTaskResult;

// The path made absolute against the working directory, lexically: no "." or
// ".." resolved, no link followed. "cannot resolve current directory: {}".
std::expected<std::filesystem::path, std::string> absolute_lexical_path(const std::filesystem::path& path);

// The project's root (always), each user root and the administrator's root
// that exist as folders, in that order.
std::vector<std::filesystem::path> allowed_skill_roots(const SkillRegistry& registry,
                                                       const std::filesystem::path& project_dir);

// The canonical folder of an accepted skill, or the refusal's text.
std::expected<std::filesystem::path, std::string> canonicalize_allowed_skill_dir(
    const SkillRegistry& registry, const std::filesystem::path& project_dir, const std::filesystem::path& skill_path);

// True for one ordinary path component: not empty, ".", "..", no "/" or NUL.
bool is_plain_component(std::string_view slug);

SkillsCatalogResult skills_catalog(const SkillRegistry& registry, const std::filesystem::path& data_dir,
                                   const std::filesystem::path& project_dir);
SkillTaskResult<SkillEntry> verify_project_skill(const SkillRegistry& registry, const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& project_dir, const std::string& slug);

// Remote listings take their permits from their own admission: phones
// asking at once never hold the desktop's listings.
platform::async::Task<SkillTaskResult<SkillListResult>> list_cached_project_skills_command(
    Registry registry, std::filesystem::path data_dir, std::filesystem::path project_dir,
    SkillReader reader = SkillReader::Desktop);
platform::async::Task<SkillTaskResult<SkillsCatalogResult>> list_skills_catalog_command(
    Registry registry, std::filesystem::path data_dir, std::filesystem::path project_dir);
platform::async::Task<SkillTaskResult<SkillEntry>> verify_skill_command(Registry registry,
                                                                        std::filesystem::path data_dir,
                                                                        std::filesystem::path project_dir,
                                                                        std::string slug);
platform::async::Task<SkillTaskResult<void>> delete_skill_command(Registry registry, std::filesystem::path data_dir,
                                                                  std::filesystem::path project_dir, std::string slug,
                                                                  std::string scope);

} // namespace tovalo::commands::project::skills::cases::direct_skill_roots
