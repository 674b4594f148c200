/*
 * Stores the record of verified skills as JSON and decides which cached copies still match it.
 * Reading goes from file text through a strict parser to a VerifiedManifest;
 * load_or_create_manifest turns a failure on that way into an empty manifest, so its callers
 * cannot tell a missing file from a damaged one. Writing goes the other way and does report
 * failures. A change to the record is a load, an edit of the value in memory and a write of the
 * whole file.
 */
#include "services/skill_registry/verified_cache/manifest.hpp"

#include "platform/fs/private_file.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "services/skill_registry/file_reading.hpp"
#include "services/skill_registry/paths.hpp"
#include "services/skill_registry/source_scan/directory_hash.hpp"
#include "services/skill_registry/source_scan/discovery.hpp"
#include "utils/dates/formatting.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

namespace tovalo::services::skill_registry::verified_cache::manifest {

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

// No size limit of its own: the manifest is the program's own file.
constexpr std::uint64_t kMaxManifestBytes = std::numeric_limits<std::uint64_t>::max() - 1;

// The keys here and in read_entry must stay in step: a required key missing from the text fails
// the whole manifest, which then loads as empty.
json::OrderedJson entry_to_json(const ManifestEntry& entry) {
    json::OrderedJson j;
    j["name"] = entry.name;
    j["displayName"] = json::nullable<json::OrderedJson>(entry.display_name);
    j["description"] = entry.description;
    j["sha256"] = entry.sha256;
    j["sourcePath"] = entry.source_path;
    j["sourceRoot"] = entry.source_root;
    j["trustLevel"] = std::string(trust_level_name(entry.trust_level));
    j["classification"] = entry.classification;
    j["verifiedAt"] = entry.verified_at;
    j["copiedAt"] = entry.copied_at;
    j["errorCount"] = entry.error_count;
    j["warningCount"] = entry.warning_count;
    return j;
}

Result<ManifestEntry> read_entry(const json::Json& value) {
    // Each TRY returns the first failure to the caller, so one bad field rejects the entry, and
    // with it the manifest.
    const auto r = TRY(json::ObjectReader::open(value, "struct ManifestEntry"));
    ManifestEntry entry;
    entry.name = TRY(r.string("name"));
    entry.display_name = TRY(r.optional_string("displayName"));
    entry.description = TRY(r.string("description"));
    entry.sha256 = TRY(r.string("sha256"));
    entry.source_path = TRY(r.string("sourcePath"));
    entry.source_root = TRY(r.string("sourceRoot"));
    entry.trust_level = TRY(r.field("trustLevel", read_trust_level));
    // Absent means advisory; null is a wrong type like any other.
    entry.classification = r.has("classification") ? TRY(r.string("classification")) : default_classification();
    entry.verified_at = TRY(r.string("verifiedAt"));
    entry.copied_at = TRY(r.string("copiedAt"));
    entry.error_count = TRY(r.u64("errorCount"));
    entry.warning_count = TRY(r.u64("warningCount"));
    return entry;
}

Result<std::map<std::string, ManifestEntry>> read_skills(const json::Json& value) {
    if (!value.is_object()) return Err(json::invalid_type(value, "a map"));
    std::map<std::string, ManifestEntry> skills;
    // Keys are unique by now, the parser having kept the last of any repeats; emplace on its own
    // would keep the first.
    for (const auto& member : value.items()) skills.emplace(member.key(), TRY(read_entry(member.value())));
    return skills;
}

// The skill map is the only object in which a repeated key is not an error.
bool is_skill_map(std::span<const json::PathStep> path) {
    // In {"skills": {"alpha": {...}}} the skill map has the one-step path "skills". The root has
    // no step and the entry two, so a repeated "updatedAt" or "sha256" is still refused.
    return path.size() == 1 && !path[0].index && path[0].key == "skills";
}

VerifiedManifest fresh_manifest() {
    VerifiedManifest manifest;
    manifest.schema_version = kManifestSchemaVersion;
    manifest.updated_at = utils::dates::rfc3339_utc_now();
    return manifest;
}

} // namespace

fs::path manifest_path(const fs::path& cache_root, const fs::path& project_root) {
    return paths::project_cache_dir(cache_root, project_root) / kManifestFileName;
}

std::expected<std::string, std::string> manifest_to_text(const VerifiedManifest& manifest) {
    // Made an object explicitly: a default JSON value is null, so a manifest with no skills would
    // be written as null and refused by read_skills.
    json::OrderedJson skills = json::OrderedJson::object();
    for (const auto& [name, entry] : manifest.skills) skills[name] = entry_to_json(entry);
    json::OrderedJson j;
    j["schemaVersion"] = manifest.schema_version;
    j["updatedAt"] = manifest.updated_at;
    j["skills"] = std::move(skills);
    try {
        // The strict handler throws on bytes that are not UTF-8, and the catch turns that into the
        // returned error.
        return j.dump(2, ' ', false, json::OrderedJson::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Result<VerifiedManifest> manifest_from_text(std::string_view text) {
    const auto value = TRY(json::parse_last_wins_in(text, is_skill_map));
    const auto r = TRY(json::ObjectReader::open(value, "struct VerifiedManifest"));
    VerifiedManifest manifest;
    manifest.schema_version = TRY(r.u32("schemaVersion"));
    manifest.updated_at = TRY(r.string("updatedAt"));
    manifest.skills = TRY(r.field("skills", read_skills));
    return manifest;
}

VerifiedManifest load_or_create_manifest(const fs::path& cache_root, const fs::path& project_root) {
    const auto text = read_regular_file(manifest_path(cache_root, project_root), kMaxManifestBytes);
    if (!text || !platform::text::is_valid_utf8(*text)) return fresh_manifest();
    auto manifest = manifest_from_text(*text);
    // An older or newer version counts as unusable: 4 or 6 gives an empty manifest, and the next
    // write replaces the stored file.
    if (!manifest || manifest->schema_version != kManifestSchemaVersion) return fresh_manifest();
    return std::move(*manifest);
}

std::expected<void, std::string> write_manifest(const fs::path& cache_root, const fs::path& project_root,
                                                const VerifiedManifest& manifest) {
    const fs::path path = manifest_path(cache_root, project_root);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("failed to create manifest dir: {}", ec.message()));
    // Serialised before the file is touched, so text that fails leaves the stored manifest as it
    // was.
    auto text = manifest_to_text(manifest);
    if (!text) return std::unexpected(fmt::format("failed to serialize manifest: {}", text.error()));
    // A temporary file renamed over the manifest, not a rewrite in place: a
    // truncated manifest would read as empty and drop every verified skill.
    if (auto written = platform::fs::write_private_file(path, *text); !written)
        return std::unexpected(fmt::format("failed to write manifest: {}", written.error().detail()));
    return {};
}

// A copy that is missing, changed or cannot be hashed is left out without a word, and its entry
// stays in the stored manifest.
std::vector<ManifestEntry> list_verified_project_skills(const fs::path& cache_root, const fs::path& project_root) {
    auto manifest = load_or_create_manifest(cache_root, project_root);
    const fs::path skills_dir = paths::project_skills_dir(cache_root, project_root);
    std::vector<ManifestEntry> verified;
    // The entry's own name, not the map key, picks the folder to hash.
    for (auto& [member, entry] : manifest.skills) {
        // The name becomes a path below the cache: only a skill name may.
        if (!is_valid_skill_slug(entry.name)) continue;
        // Bounded as discovery is: every listing hashes each cached copy again.
        const auto hash = source_scan::bounded_skill_hash(skills_dir / entry.name);
        if (hash && *hash == entry.sha256) verified.push_back(std::move(entry));
    }
    return verified;
}

// Name, texts, times and counts are left out. The same content found at another source path gives
// false, although the hashes are equal.
bool manifest_entry_matches_skill(const ManifestEntry& entry, const SkillRecord& skill) {
    return entry.sha256 == skill.sha256 && entry.source_path == skill.source_path &&
           entry.source_root == skill.source_root && entry.trust_level == skill.trust_level &&
           entry.classification == skill.classification;
}

} // namespace tovalo::services::skill_registry::verified_cache::manifest
