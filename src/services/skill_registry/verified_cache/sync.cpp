/*
 * Brings a project's cache in line with its discovered skills. sync_verified_skills narrows the
 * records to the selection, sets aside those whose cached copy still matches, verifies the rest in
 * parallel and installs the passing ones one at a time through the replacement functions. The
 * manifest is loaded once, changed in memory and written at the end, after prune_manifest has
 * dropped entries that did not make it into `kept`. The sha256 found at discovery ties the steps
 * together: the cached copy's hash and the verification's source hash are both compared with it.
 */
#include "services/skill_registry/verified_cache/sync.hpp"

#include "platform/async/ordered_pool.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "services/skill_registry/paths.hpp"
#include "services/skill_registry/source_scan/directory_hash.hpp"
#include "services/skill_registry/source_scan/discovery.hpp"
#include "services/skill_registry/verified_cache/manifest.hpp"
#include "services/skill_registry/verified_cache/sync/replacement.hpp"
#include "utils/dates/formatting.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

namespace tovalo::services::skill_registry::verified_cache::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "services::skill_registry::verified_cache";

// Path bytes need not be valid UTF-8, so the result is for messages and results and must not be
// turned back into a path.
std::string shown(const fs::path& path) { return platform::text::from_utf8_lossy(path.native()); }

// ["a", "b"]: the form the log lines list findings in.
std::string quoted_list(const std::vector<std::string>& items) {
    std::vector<std::string> quoted;
    quoted.reserve(items.size());
    // Quotes inside an item are not escaped, so the list is for reading, not parsing.
    for (const auto& item : items) quoted.push_back(fmt::format("\"{}\"", item));
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// The manifest alone does not decide: the copy on disk is hashed again, so a cached folder edited
// since the last run is verified and installed anew. A name that skill_target_dir refuses or a
// hash that cannot be taken means "not reusable" rather than an error.
bool reusable(const SkillRecord& skill, const VerifiedManifest& manifest, const fs::path& skills_dir) {
    const auto entry = manifest.skills.find(skill.name);
    if (entry == manifest.skills.end() || !manifest::manifest_entry_matches_skill(entry->second, skill)) return false;
    const auto target = skill_target_dir(skills_dir, skill.name);
    if (!target) return false;
    // Bounded as a listing is: the copy is outside input once written.
    const auto hash = source_scan::bounded_skill_hash(*target);
    return hash && *hash == skill.sha256;
}

// Needs an item whose source_hash is set, since it is dereferenced unchecked; sync_verified_skills
// tests that before it installs.
ManifestEntry entry_for(const VerifiedSkillWorkItem& item, const std::string& now) {
    ManifestEntry entry;
    entry.name = item.skill.name;
    entry.display_name = item.skill.display_name;
    entry.description = item.skill.description;
    entry.sha256 = *item.verification.source_hash;
    entry.source_path = item.skill.source_path;
    entry.source_root = item.skill.source_root;
    entry.trust_level = item.skill.trust_level;
    entry.classification = item.skill.classification;
    entry.verified_at = now;
    entry.copied_at = now;
    // Zero because only items whose verification passed reach this point; their warnings are still
    // counted.
    entry.error_count = 0;
    entry.warning_count = item.verification.warnings.size();
    return entry;
}

// Stages a checked snapshot next to the target, then swaps it in. Both replacement calls remove
// the staging folder when they fail, so there is nothing to clean up here.
std::expected<fs::path, std::string> install(const VerifiedSkillWorkItem& item, const fs::path& skills_dir) {
    auto target = skill_target_dir(skills_dir, item.skill.name);
    if (!target) return target;
    auto staged = replacement::stage_verified_skill(fs::path(item.skill.source_path), *target, item.verification);
    if (!staged) return std::unexpected(staged.error());
    if (auto replaced = replacement::replace_verified_skill(*staged, *target); !replaced)
        return std::unexpected(replaced.error());
    return target;
}

} // namespace

std::expected<fs::path, std::string> skill_target_dir(const fs::path& skills_dir, std::string_view name) {
    if (!is_valid_skill_slug(name)) return std::unexpected(fmt::format("refusing unsafe skill name: {}", name));
    fs::path target = skills_dir / std::string(name);
    const fs::path parent = target.parent_path();
    // Compares whole path elements, so "/c/skills-old" does not pass for "/c/skills". The folder
    // must be given without a trailing separator: "/c/skills/" has an extra empty last element,
    // which the parent of "/c/skills/pdf" lacks, and is refused.
    if (!std::equal(parent.begin(), parent.end(), skills_dir.begin(), skills_dir.end()))
        return std::unexpected(fmt::format("refusing skill target outside verified cache: {}", shown(target)));
    return target;
}

std::vector<SkillRecord> select_requested_skills(std::vector<SkillRecord> records,
                                                 const std::set<std::string>& requested) {
    std::erase_if(records, [&](const SkillRecord& record) { return !requested.contains(record.name); });
    return records;
}

std::vector<VerifiedSkillWorkItem> verify_skills_in_parallel(std::span<const SkillRecord> records,
                                                             const SkillVerifier& verify) {
    auto results = platform::async::map_in_order(records, [&](const SkillRecord& record) {
        return VerifiedSkillWorkItem{record, verify(fs::path(record.source_path))};
    });
    std::vector<VerifiedSkillWorkItem> items;
    items.reserve(results.size());
    // A verification that threw left an empty slot. Skipping it can make the output shorter than
    // the input, so items must not be matched to records by index.
    for (auto& result : results)
        if (result) items.push_back(std::move(*result));
    return items;
}

void prune_manifest(VerifiedManifest& manifest, const std::optional<std::set<std::string>>& requested,
                    const std::set<std::string>& kept) {
    // With requested {a, b} and kept {a}, the entry for b goes and an unrelated c stays; without a
    // request, c goes too.
    std::erase_if(manifest.skills, [&](const auto& member) {
        const std::string& name = member.first;
        if (kept.contains(name)) return false;
        return !requested || requested->contains(name);
    });
}

std::expected<SyncVerifiedSkillsResult, std::string> sync_verified_skills(
    const fs::path& cache_root, const fs::path& project_root, const std::optional<std::vector<std::string>>& selection) {
    return sync_verified_skills(cache_root, project_root, selection,
                                [](const fs::path& dir) { return verification::verify_skill(dir); });
}

std::expected<SyncVerifiedSkillsResult, std::string> sync_verified_skills(
    const fs::path& cache_root, const fs::path& project_root, const std::optional<std::vector<std::string>>& selection,
    const SkillVerifier& verify) {
    std::vector<SkillRecord> records = source_scan::discover_local_skills(project_root);
    SyncVerifiedSkillsResult result;
    result.discovered_count = records.size();
    std::optional<std::set<std::string>> requested;
    if (selection) {
        // An empty selection still sets `requested`, to an empty set: no record is left, and
        // prune_manifest then drops nothing. Leaving it unset would mean all skills.
        requested.emplace(selection->begin(), selection->end());
        records = select_requested_skills(std::move(records), *requested);
    }

    const fs::path skills_dir = paths::project_skills_dir(cache_root, project_root);
    std::error_code ec;
    // Must come before the installs, because staging creates just its own folder and not the
    // parents.
    fs::create_directories(skills_dir, ec);
    if (ec) return std::unexpected(fmt::format("failed to create skills dir: {}", ec.message()));

    VerifiedManifest manifest = manifest::load_or_create_manifest(cache_root, project_root);
    std::set<std::string> kept;
    std::size_t reused = 0;
    std::vector<SkillRecord> work;
    for (auto& record : records) {
        // A reused skill goes into `kept` so that its entry survives pruning; it is counted for
        // the log line but is not listed in the result.
        if (!manifest.skills.empty() && reusable(record, manifest, skills_dir)) {
            kept.insert(record.name);
            ++reused;
        } else {
            work.push_back(std::move(record));
        }
    }

    // Verification ran on several threads, but this loop runs on the calling one, so manifest,
    // result and `kept` need no lock.
    for (const auto& item : verify_skills_in_parallel(work, verify)) {
        const std::string& name = item.skill.name;
        // A skill that fails here is not added to `kept`, so pruning also removes the entry of a
        // version that passed earlier. The run goes on with the other skills.
        if (!item.verification.verified) {
            LOG_WARN(kLogTarget, "skipping unverified skill '{}': {}", name, quoted_list(item.verification.errors));
            result.unverified_names.push_back(name);
            continue;
        }
        // Discovery and verification read the folder at different times. Unequal hashes mean the
        // record describes other content than was verified, and the manifest entry would mix the
        // two.
        if (!item.verification.source_hash || *item.verification.source_hash != item.skill.sha256) {
            LOG_WARN(kLogTarget, "skipping skill '{}' because its source changed after discovery", name);
            result.unverified_names.push_back(name);
            continue;
        }
        if (!item.verification.warnings.empty())
            LOG_INFO(kLogTarget, "verified skill '{}' with non-blocking advisory findings: {}", name,
                     quoted_list(item.verification.warnings));
        auto target = install(item, skills_dir);
        // Unlike an unverified skill, a failed install ends the whole run before the manifest is
        // written. Copies installed earlier in the run stay on disk, without their new entries
        // being saved.
        if (!target) return std::unexpected(target.error());
        manifest.skills.insert_or_assign(name, entry_for(item, utils::dates::rfc3339_utc_now()));
        result.copied_paths.push_back(shown(*target));
        kept.insert(name);
    }

    // Runs after the loop, once `kept` holds both the reused and the newly installed names; any
    // earlier and entries of skills still to be handled would be lost.
    prune_manifest(manifest, requested, kept);
    manifest.schema_version = manifest::kManifestSchemaVersion;
    manifest.updated_at = utils::dates::rfc3339_utc_now();
    if (auto written = manifest::write_manifest(cache_root, project_root, manifest); !written)
        return std::unexpected(written.error());
    LOG_INFO(kLogTarget, "synced {} verified skills ({} reused, {} unverified)", result.copied_paths.size(), reused,
             result.unverified_names.size());
    result.manifest_path = shown(manifest::manifest_path(cache_root, project_root));
    return result;
}

} // namespace tovalo::services::skill_registry::verified_cache::sync
