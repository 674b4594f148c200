// The verified skills of a project as the interface lists them, the project
// listing and the sync bodies, and the lookups the other skill bodies share.
#pragma once

#include "commands/project/skills/cases/project_skill_dir/locks.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/skill_registry/types.hpp"
#include "services/skill_registry/verified_cache/sync.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry {
class SkillRegistry;
}

namespace tovalo::commands::project::skills::cases::project_skill_dir {

using services::skill_registry::SkillRegistry;
using services::skill_registry::verified_cache::sync::SyncVerifiedSkillsResult;
using Registry = std::shared_ptr<const SkillRegistry>;

// One skill of a project.
struct SkillEntry {
    std::string slug;
    std::string name;
    std::string path; // the skill's SKILL.md, lossy UTF-8
    std::optional<std::string> description;
    std::string classification;

    bool operator==(const SkillEntry&) const = default;
};

struct SkillListResult {
    std::vector<SkillEntry> skills;
    bool operator==(const SkillListResult&) const = default;
};

nlohmann::ordered_json to_ordered_json(const SkillEntry& entry);
nlohmann::ordered_json to_ordered_json(const SkillListResult& result);
nlohmann::ordered_json to_ordered_json(const SyncVerifiedSkillsResult& result);

// The manifest's skills whose source is still visible and unchanged, sorted by
// slug bytes (stable). Never fails.
std::vector<SkillEntry> list_verified_entries(const SkillRegistry& registry, const std::filesystem::path& data_dir,
                                              const std::filesystem::path& project_dir);

// The source's SKILL.md while the entry's source (relative ones under the
// project) is not a staged copy (".praxendo" then "skills"), holds a regular
// SKILL.md and still hashes to the entry's value within the bounds of
// discovery (a folder past them is left out); else nothing.
std::optional<std::filesystem::path> visible_verified_skill_path(const SkillRegistry& registry,
                                                                 const std::filesystem::path& project_dir,
                                                                 const services::skill_registry::ManifestEntry& entry);

// The first existing folder of `slug` under the project's, each user and the
// administrator's skill root. The slug is joined as given: callers check it.
std::optional<std::filesystem::path> resolve_unverified_skill_dir(const SkillRegistry& registry,
                                                                  const std::filesystem::path& project_dir,
                                                                  std::string_view slug);

// The entry of a freshly verified folder: named after the folder (the fallback
// when its name is not UTF-8), no description, classification "advisory".
SkillEntry skill_entry_from_path(const std::filesystem::path& skill_dir, std::string_view fallback_slug);

// The bodies: each runs as a guarded task keyed by the project directory.
platform::async::Task<SkillTaskResult<SkillListResult>> list_project_skills_command(Registry registry,
                                                                                    std::filesystem::path data_dir,
                                                                                    std::filesystem::path project_dir);
platform::async::Task<SkillTaskResult<SyncVerifiedSkillsResult>> sync_verified_skills_command(
    Registry registry, std::filesystem::path data_dir, std::filesystem::path project_dir,
    std::optional<std::vector<std::string>> skills);

// The listing work shared by both verified listings.
SkillWork<SkillListResult> verified_listing_work(Registry registry, std::filesystem::path data_dir,
                                                 std::filesystem::path project_dir);

} // namespace tovalo::commands::project::skills::cases::project_skill_dir
