/*
 * Lists the verified skills of a project, finds and describes skill folders, and turns the results
 * into JSON. The two commands pack their arguments into a work closure and hand it to the read or
 * write runner, which takes the lock and permit and runs it on the blocking pool. A listing walks
 * the registry's manifest entries, drops those whose source is gone or changed, and sorts the
 * rest. The closures own what they use, because a started task outlives a caller that stops
 * waiting.
 */
#include "commands/project/skills/cases/project_skill_dir/project_skill_dir.hpp"

#include "commands/project/skills/cases/project_skill_dir/guarded_tasks.hpp"
#include "platform/text/utf8.hpp"
#include "services/skill_registry/paths.hpp"
#include "services/skill_registry/registry.hpp"
#include "services/skill_registry/source_scan/discovery.hpp"
#include "services/skill_registry/verification/verify_skill.hpp"
#include "utils/paths/components.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace tovalo::commands::project::skills::cases::project_skill_dir {

namespace fs = std::filesystem;
namespace paths = services::skill_registry::paths;
using services::skill_registry::ManifestEntry;

namespace {

std::string path_text(const fs::path& p) { return platform::text::from_utf8_lossy(p.native()); }

// The error code overload turns a missing or unreadable path into false instead of an exception.
bool is_directory_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_regular_file_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A copy staged for review lies under ".praxendo/skills"; it is never a source.
bool lies_in_staged_copy(const fs::path& source) {
    const auto components = utils::paths::path_components(source);
    // Writing i + 1 < size() rather than i < size() - 1 keeps an empty path from wrapping the
    // unsigned bound. Only neighbours match: "/p/.praxendo/skills/a" is a staged copy,
    // "/p/.praxendo/x/skills" is not. Names are compared as written, with no links resolved.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        if (components[i].name == ".praxendo" && components[i + 1].name == "skills") return true;
    }
    return false;
}

} // namespace

nlohmann::ordered_json to_ordered_json(const SkillEntry& entry) {
    nlohmann::ordered_json out;
    out["slug"] = entry.slug;
    out["name"] = entry.name;
    out["path"] = entry.path;
    // A skill without a description still carries the key, with the value null.
    out["description"] = entry.description ? nlohmann::ordered_json(*entry.description) : nlohmann::ordered_json();
    out["classification"] = entry.classification;
    return out;
}

nlohmann::ordered_json to_ordered_json(const SkillListResult& result) {
    auto skills = nlohmann::ordered_json::array();
    for (const auto& entry : result.skills) skills.push_back(to_ordered_json(entry));
    nlohmann::ordered_json out;
    out["skills"] = std::move(skills);
    return out;
}

nlohmann::ordered_json to_ordered_json(const SyncVerifiedSkillsResult& result) {
    nlohmann::ordered_json out;
    out["copiedPaths"] = result.copied_paths;
    out["manifestPath"] = result.manifest_path;
    out["discoveredCount"] = result.discovered_count;
    out["unverifiedNames"] = result.unverified_names;
    return out;
}

// The tests run from cheap to costly: path text, one file lookup, then a hash of the whole folder.
std::optional<fs::path> visible_verified_skill_path(const SkillRegistry& registry, const fs::path& project_dir,
                                                    const ManifestEntry& entry) {
    const fs::path recorded(entry.source_path);
    const fs::path source = recorded.is_absolute() ? recorded : project_dir / recorded;
    if (lies_in_staged_copy(source)) return std::nullopt;
    fs::path skill_file = source / paths::kSkillFileName;
    if (!is_regular_file_at(skill_file)) return std::nullopt;
    const auto hash = registry.hash_skill_directory(source);
    // A folder that could not be hashed is treated like a changed one, so when the listing's time
    // budget runs out the skill is left out rather than reported as an error.
    if (!hash || *hash != entry.sha256) return std::nullopt;
    return skill_file;
}

std::vector<SkillEntry> list_verified_entries(const SkillRegistry& registry, const fs::path& data_dir,
                                              const fs::path& project_dir) {
    std::vector<SkillEntry> entries;
    for (const auto& entry : registry.list_verified_project_skills(data_dir, project_dir)) {
        auto skill_file = visible_verified_skill_path(registry, project_dir, entry);
        if (!skill_file) continue;
        entries.push_back(SkillEntry{
            .slug = entry.name,
            .name = entry.display_name.value_or(entry.name),
            .path = path_text(*skill_file),
            .description = entry.description,
            .classification = entry.classification,
        });
    }
    // Entries with equal slugs keep the order in which the registry returned them.
    std::ranges::stable_sort(entries, {}, &SkillEntry::slug);
    return entries;
}

std::optional<fs::path> resolve_unverified_skill_dir(const SkillRegistry& registry, const fs::path& project_dir,
                                                     std::string_view slug) {
    // The order is the precedence: a project folder hides a user's folder of the same slug, and
    // that one hides the administrator's. Only the folder's existence is tested, not whether it
    // holds a skill file.
    std::vector<fs::path> candidates{paths::project_skill_root(project_dir) / slug};
    for (const auto& root : registry.user_skill_roots()) candidates.push_back(root / slug);
    candidates.push_back(fs::path(paths::kAdminSkillRoot) / slug);
    for (auto& candidate : candidates) {
        if (is_directory_at(candidate)) return std::move(candidate);
    }
    return std::nullopt;
}

SkillEntry skill_entry_from_path(const fs::path& skill_dir, std::string_view fallback_slug) {
    // Kept in a named local because the reference below points into it; filename() returns a
    // temporary.
    const fs::path file_name = skill_dir.filename();
    const std::string& name = file_name.native();
    // "/s/foo" gives "foo", while "/s/foo/" has an empty last component and takes the fallback, as
    // does a name that is not valid UTF-8.
    std::string slug = !name.empty() && platform::text::is_valid_utf8(name) ? name : std::string(fallback_slug);
    return SkillEntry{
        .slug = slug,
        .name = slug,
        .path = path_text(skill_dir / paths::kSkillFileName),
        .description = std::nullopt,
        .classification = "advisory",
    };
}

SkillWork<SkillListResult> verified_listing_work(Registry registry, fs::path data_dir, fs::path project_dir) {
    // The captured shared pointer keeps the registry alive until the work ends, even if the caller
    // has dropped its own. The deadline is computed inside the closure, so time spent waiting for
    // the lock and the permit does not use up the budget.
    return [registry = std::move(registry), data_dir = std::move(data_dir), project_dir = std::move(project_dir)] {
        // One budget for the whole listing, every cached copy and source
        // hashed in it: a project of many slow skills answers in one
        // verification's time, leaving out what it could not hash by then.
        const services::skill_registry::source_scan::ScopedSkillHashCallDeadline bound(
            std::chrono::steady_clock::now() + services::skill_registry::verification::VerificationLimits{}.max_time);
        // The list is built in full before the deadline object above goes out of scope, so each
        // hash falls under it.
        return SkillTaskResult<SkillListResult>(SkillListResult{list_verified_entries(*registry, data_dir, project_dir)});
    };
}

namespace {

SkillWork<SyncVerifiedSkillsResult> sync_work(Registry registry, fs::path data_dir, fs::path project_dir,
                                              std::optional<std::vector<std::string>> skills) {
    // The optional selection of skills goes to the registry unchanged, and so does the registry's
    // result, error text included.
    return [registry = std::move(registry), data_dir = std::move(data_dir), project_dir = std::move(project_dir),
            skills = std::move(skills)] { return registry->sync_verified_skills(data_dir, project_dir, skills); };
}

} // namespace

platform::async::Task<SkillTaskResult<SkillListResult>> list_project_skills_command(Registry registry, fs::path data_dir,
                                                                                    fs::path project_dir) {
    // project_dir is copied here, not moved, because the next statement still needs it to find the
    // lock.
    auto work = verified_listing_work(std::move(registry), std::move(data_dir), project_dir);
    return run_project_skill_read<SkillListResult>(std::move(project_dir), std::string(kProjectListingLabel),
                                                   std::move(work));
}

platform::async::Task<SkillTaskResult<SyncVerifiedSkillsResult>> sync_verified_skills_command(
    Registry registry, fs::path data_dir, fs::path project_dir, std::optional<std::vector<std::string>> skills) {
    // Again a copy of project_dir, which then keys the lock. The write runner makes a sync wait
    // for any other sync in the process and for the readers of this project.
    auto work = sync_work(std::move(registry), std::move(data_dir), project_dir, std::move(skills));
    return run_project_skill_write<SyncVerifiedSkillsResult>(std::move(project_dir), std::string(kSyncLabel),
                                                             std::move(work));
}

} // namespace tovalo::commands::project::skills::cases::project_skill_dir
